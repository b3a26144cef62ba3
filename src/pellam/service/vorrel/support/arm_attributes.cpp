#include "pellam/service/vorrel/support/arm_attributes.h"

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
  if (tag == Tag_CPU_raw_name || tag == Tag_CPU_name || tag == Tag_compatibility || tag == Tag_also_compatible_with ||
      (tag > Tag_compatibility && tag % 2 == 1))
    c.cstr();
  else
    c.uleb();
  return c.ok();
}
}  // namespace

std::optional<ArmCpuArch> arm_cpu_arch(std::string_view attributes) {
  ByteCursor c(attributes);
  if (c.u8() != 'A') return std::nullopt;
  while (c.ok() && !c.done()) {
    const size_t part = c.pos();
    const uint64_t part_len = c.uint(4);
    // A part or subsection that claims more than the section holds is a cut section: it says
    // nothing.
    if (!c.ok() || part_len < 4 || part_len > attributes.size() - part) return std::nullopt;
    const size_t part_end = part + part_len;
    const std::string_view vendor = c.cstr();
    if (vendor != "aeabi") {
      c.seek(part_end);
      continue;
    }
    while (c.ok() && c.pos() < part_end) {
      const size_t sub = c.pos();
      const uint64_t kind = c.u8();
      const uint64_t sub_len = c.uint(4);
      if (!c.ok() || sub_len < 5 || sub_len > part_end - sub) return std::nullopt;
      if (kind != Tag_File) {
        c.seek(sub + sub_len);
        continue;
      }
      ByteCursor a(attributes, c.pos(), sub + sub_len, true);
      while (a.ok() && !a.done()) {
        const uint64_t tag = a.uleb();
        if (tag == Tag_CPU_arch) {
          const uint64_t v = a.uleb();
          if (!a.ok() || v == 0 || v > 255) return std::nullopt;
          return static_cast<ArmCpuArch>(v);
        }
        if (!skip_value(a, tag)) return std::nullopt;
      }
      c.seek(sub + sub_len);
    }
  }
  return std::nullopt;
}

std::optional<ArmCpuArch> arm_cpu_arch(const ElfReader& elf) {
  const ElfSection* s = elf.first_section_of_type(SHT_ARM_ATTRIBUTES);
  if (!s) return std::nullopt;
  try {
    return arm_cpu_arch(elf.section_data(*s));
  } catch (const ElfError&) {
    return std::nullopt;
  }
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
    default:
      return {};
  }
}

}  // namespace pellam::support
