/*
 * Finds the architecture of an Arm image in its build attributes and answers questions about it.
 * The ElfReader overload of read_arm_attributes cuts the section out of the file and passes its
 * bytes to the other overload, which walks parts, subsections and tags until it accepts a
 * Tag_CPU_arch. On the way it keeps the architecture of a CPU name as a fallback and the first
 * problem met. The two arm_cpu_arch overloads differ: given bytes, a problem means no answer;
 * given an ElfReader, whatever was found is returned.
 */
#include "pellam/service/vorrel/support/arm_attributes.h"

#include <algorithm>

#include "pellam/service/vorrel/support/byte_cursor.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace pellam::support {

namespace {
constexpr uint32_t SHT_ARM_ATTRIBUTES = 0x70000003;
constexpr uint64_t Tag_File = 1, Tag_CPU_raw_name = 4, Tag_CPU_name = 5, Tag_CPU_arch = 6, Tag_compatibility = 32,
                   Tag_also_compatible_with = 65;

// Reads one attribute's value; false where the cursor failed.
bool skip_value(ByteCursor& c, uint64_t tag) {
  // The generic rule: a tag of 32 or more takes a string when odd, a number when even.
  if (tag == Tag_compatibility) c.uleb();
  // Tags 4 and 5 lie below 32, where parity says nothing, so they are listed. Above it, 67 takes a
  // string and 34 a number.
  if (tag == Tag_CPU_raw_name || tag == Tag_CPU_name || tag == Tag_compatibility || tag == Tag_also_compatible_with ||
      (tag > Tag_compatibility && tag % 2 == 1))
    c.cstr();
  else
    c.uleb();
  return c.ok();
}
}  // namespace

namespace {
// The architecture that Tag_CPU_name names, as GCC and clang write it (a core's name or the
// architecture's short name).
std::optional<ArmCpuArch> named_arch(std::string_view name) {
  std::string n;
  // The table is in lower case and compared whole, so "Cortex-M4" matches but a name with a suffix
  // does not.
  for (char ch : name) n.push_back(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch));
  struct Name {
    std::string_view name;
    ArmCpuArch arch;
  };
  static constexpr Name names[] = {
      {"cortex-m0", ArmCpuArch::v6M},
      {"cortex-m0plus", ArmCpuArch::v6M},
      {"cortex-m1", ArmCpuArch::v6M},
      {"6-m", ArmCpuArch::v6M},
      {"6s-m", ArmCpuArch::v6SM},
      {"cortex-m3", ArmCpuArch::v7},
      {"7-m", ArmCpuArch::v7},
      {"cortex-m4", ArmCpuArch::v7EM},
      {"cortex-m7", ArmCpuArch::v7EM},
      {"7e-m", ArmCpuArch::v7EM},
      {"cortex-m23", ArmCpuArch::v8MBase},
      {"8-m.base", ArmCpuArch::v8MBase},
      {"cortex-m33", ArmCpuArch::v8MMain},
      {"cortex-m35p", ArmCpuArch::v8MMain},
      {"8-m.main", ArmCpuArch::v8MMain},
      {"cortex-m52", ArmCpuArch::v81MMain},
      {"cortex-m55", ArmCpuArch::v81MMain},
      {"cortex-m85", ArmCpuArch::v81MMain},
      {"8.1-m.main", ArmCpuArch::v81MMain},
  };
  for (const Name& x : names)
    if (n == x.name) return x.arch;
  return std::nullopt;
}

std::string hex(uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The body runs once even for 0, which gives "0x0".
  do {
    out.insert(out.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  return "0x" + out;
}
}  // namespace

ArmAttributes read_arm_attributes(std::string_view attributes) {
  ArmAttributes out;
  std::optional<ArmCpuArch> named;
  auto cut = [&](std::string what) {
    // The first problem stays, since reading goes on after a cut and later ones may only follow
    // from it.
    if (out.problem.empty()) out.problem = std::move(what);
  };
  ByteCursor c(attributes);
  if (c.u8() != 'A') {
    if (!attributes.empty()) out.problem = "it does not start with the format version 'A'";
    return out;
  }
  while (c.ok() && !c.done() && !out.arch) {
    const size_t part = c.pos();
    uint64_t part_len = c.uint(4);
    // The length counts its own four bytes. A smaller one could send the seek below back to this
    // part and repeat it forever.
    if (!c.ok() || part_len < 4) {
      cut("its part at offset " + hex(part) + " has no length");
      break;
    }
    // A part or subsection that claims more than the section holds is a cut section: what it
    // holds is read up to the section's end.
    if (part_len > attributes.size() - part) {
      cut("its part at offset " + hex(part) + " claims " + std::to_string(part_len) + " bytes, the section holds " +
          std::to_string(attributes.size() - part));
      part_len = attributes.size() - part;
    }
    // Lengths run from the part's first byte: a part at offset 1 with length 32 ends at 33.
    const size_t part_end = part + part_len;
    const std::string_view vendor = c.cstr();
    if (vendor != "aeabi") {
      c.seek(part_end);
      continue;
    }
    while (c.ok() && c.pos() < part_end && !out.arch) {
      const size_t sub = c.pos();
      const uint64_t kind = c.u8();
      uint64_t sub_len = c.uint(4);
      // Five bytes are the kind and the length itself, both counted in sub_len.
      if (!c.ok() || sub_len < 5) {
        cut("its subsection at offset " + hex(sub) + " has no length");
        break;
      }
      if (sub_len > part_end - sub) {
        cut("its subsection at offset " + hex(sub) + " claims " + std::to_string(sub_len) +
            " bytes, the section holds " + std::to_string(part_end - sub));
        sub_len = part_end - sub;
      }
      // Other kinds describe single sections or symbols, not the whole file.
      if (kind != Tag_File) {
        c.seek(sub + sub_len);
        continue;
      }
      // A cursor of its own keeps a failed attribute from failing c, so the next subsection can
      // still be read.
      ByteCursor a(attributes, c.pos(), sub + sub_len, true);
      while (a.ok() && !a.done()) {
        const uint64_t tag = a.uleb();
        if (tag == Tag_CPU_arch) {
          const uint64_t v = a.uleb();
          // Zero leaves the search open and the CPU name usable. Above 255 the cast would wrap:
          // 267 would pass for 11, v6M.
          if (a.ok() && v != 0 && v <= 255) out.arch = static_cast<ArmCpuArch>(v);
          break;
        }
        if (tag == Tag_CPU_name) {
          const std::string_view name = a.cstr();
          // The last name read wins, and an unknown one clears an earlier match.
          if (a.ok()) named = named_arch(name);
          continue;
        }
        if (!skip_value(a, tag)) break;
      }
      if (!a.ok()) cut("an attribute at offset " + hex(a.error_offset()) + " runs past its subsection");
      // Only a moved through the attributes, so c has to be taken past them.
      c.seek(sub + sub_len);
    }
  }
  if (!c.ok()) cut("it ends inside a part's header");
  if (!out.arch) out.arch = named;
  return out;
}

std::optional<ArmCpuArch> arm_cpu_arch(std::string_view attributes) {
  // A section that cannot be read whole says nothing here; read_arm_attributes() says what it
  // can, and why.
  ArmAttributes a = read_arm_attributes(attributes);
  if (!a.problem.empty()) return std::nullopt;
  return a.arch;
}

ArmAttributes read_arm_attributes(const ElfReader& elf) {
  const ElfSection* s = elf.first_section_of_type(SHT_ARM_ATTRIBUTES);
  if (!s) return {};
  const std::string_view file = elf.bytes();
  // The order matters: once the offset is known to fit, the subtraction cannot wrap, while offset
  // plus size could.
  if (s->offset > file.size() || s->size > file.size() - s->offset) {
    const uint64_t at = std::min<uint64_t>(s->offset, file.size());
    ArmAttributes a = read_arm_attributes(file.substr(at));
    // This replaces what the parser reported, as the header's claim is the cause of the cut.
    a.problem = "its header claims " + std::to_string(s->size) + " bytes at offset " + hex(s->offset) +
                ", the file holds " + std::to_string(file.size() - at);
    return a;
  }
  return read_arm_attributes(file.substr(s->offset, s->size));
}

std::optional<ArmCpuArch> arm_cpu_arch(const ElfReader& elf) { return read_arm_attributes(elf).arch; }

bool lacks_table_branch(std::optional<ArmCpuArch> a) {
  if (!a) return false;
  // Switches on the number because these older architectures have no enumerator.
  switch (static_cast<unsigned>(*a)) {
    case 2:  // v4T
    case 3:  // v5T
    case 4:  // v5TE
    case 5:  // v5TEJ
    case 6:  // v6
    case 7:  // v6KZ
    case 9:  // v6K
      return true;
    default:
      return is_armv6m(a) || a == ArmCpuArch::v8MBase;
  }
}

bool may_have_security_extension(std::optional<ArmCpuArch> a) {
  return !a || a == ArmCpuArch::v8MBase || a == ArmCpuArch::v8MMain || a == ArmCpuArch::v81MMain;
}

std::string_view m_profile_name(ArmCpuArch a) {
  switch (a) {
    case ArmCpuArch::v6M:
    case ArmCpuArch::v6SM:
      return "armv6-m";
    case ArmCpuArch::v7EM:
      return "armv7e-m";
    case ArmCpuArch::v8MBase:
      return "armv8-m.base";
    case ArmCpuArch::v8MMain:
      return "armv8-m.main";
    case ArmCpuArch::v81MMain:
      return "armv8.1-m.main";
    // v7 ends here too: its value is shared by the A, R and M profiles, so it proves no M profile.
    default:
      return {};
  }
}

}  // namespace pellam::support
