/*
 * Opens an ELF and derives the facts the analysis starts from, turning the reader's failures into
 * VorrelException on the way. A reader is made from a local path or from bytes already fetched,
 * and the constructor then runs the steps in a fixed order, because later ones read fields that
 * earlier ones set. For a relocatable object the layout step fills a table of section bases, and
 * address lookups, executable sections and string extraction then go through it. The CUDA test
 * stands apart: it answers "no fat binary" on failure, so a missing tool cannot stop an ELF from
 * being opened.
 */
#include "pellam/service/vorrel/support/arm_attributes.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"

#include <capstone/capstone.h>
#include <elf.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "pellam/service/vorrel/support/cuda_fatbin.h"
#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/support/logging_text.h"

namespace pellam::vorrel {

namespace {

// The reader's reason names the file and the fault ("app.elf: section 3 lies outside the file").
[[noreturn]] void invalid_elf(const std::exception& cause) {
  // Call this only from inside a catch handler: std::current_exception() passes the original error
  // along as the cause, and outside a handler it would be null.
  throw VorrelException(VorrelError::BAD_INPUT_ERROR, std::string("invalid elf file: ") + cause.what(),
                        std::current_exception());
}

using support::lower;

// Throws ElfError so that the constructor reports an overflowing layout as an invalid file. For
// example, 0xFFFFFFFFFFFFFFF8 + 15 would wrap to 7 and place a section below the ones before it.
uint64_t checked_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw support::ElfError("section layout exceeds the address space");
  return r;
}

// DT_NEEDED names of the dynamic table in order; unreadable names are skipped with a warning.
std::vector<std::string> needed_libraries(const support::ElfReader& elf) {
  std::vector<std::string> out;
  // The section is wanted for its link, the index of the string table that DT_NEEDED values are
  // offsets into. Without a SHT_DYNAMIC section the list is empty, which is no error.
  const support::ElfSection* dyn = nullptr;
  for (const auto& s : elf.sections())
    if (s.type == SHT_DYNAMIC) {
      dyn = &s;
      break;
    }
  if (!dyn) return out;
  for (const auto& e : elf.dynamic()) {
    if (e.tag != DT_NEEDED) continue;
    auto name = elf.string_at(dyn->link, e.value);
    if (!name) {
      PELLAM_LOG_WARNING(
          logger(), "name of the needed library could not be resolved: string offset {} is outside string table {}",
          e.value, dyn->link);
      continue;
    }
    out.push_back(*name);
  }
  return out;
}

}  // namespace

// A reader whose machine has no name counts as invalid too, so the null test must come first.
bool ElfFileInfo::is_valid_elf(const support::ElfReader* e) { return e != nullptr && !e->machine_name().empty(); }

ElfFileInfo::ElfFileInfo(std::shared_ptr<support::ElfReader> elf_, std::string elf_path,
                         const std::string& provided_architecture) {
  // Checked before the pointer is moved into the member, as every step below dereferences it.
  if (!is_valid_elf(elf_.get())) throw VorrelException(VorrelError::BAD_INPUT_ERROR, "invalid elf file");
  elf = std::move(elf_);
  path = std::move(elf_path);
  try {
    // The architecture step reads this field, so it has to be filled first.
    machine = elf->machine_name();
    set_elf_architecture(provided_architecture);
    is_stripped = utility::is_stripped(*elf);
    is_relocatable = elf->type() == ET_REL;
    // Must run after is_relocatable is set and before get_exec_sections, which asks
    // section_address for each start; with the table still empty, all sections of an object would
    // start at 0.
    if (is_relocatable) layout_relocatable_sections();
    base_address = get_elf_base_address();
    load_segments = get_load_segments();
    exec_sections = get_exec_sections();
    // Position-independent code reads addresses from the GOT (the CFG path's engine through
    // the segments, where a damaged section header goes unseen): one the reader refuses fails
    // the run alike on either model path, whatever the outputs.
    if (const support::ElfSection* got = elf->section(".got")) (void)elf->section_data(*got);
    warn_functions_without_bytes();
    entry_address = elf->entry();
    is_64bit = elf->is_64();
    is_pic = utility::is_pic(*elf);
    // Only the flag is kept here; the library names are collected below for every ELF, fat binary
    // or not.
    is_fatbin = is_cuda_fatbin(*elf, path).first;
    program_header_count = static_cast<int64_t>(elf->segments().size());
    section_count = static_cast<int64_t>(elf->sections().size());
    count_symbols_and_dependencies();
  } catch (const support::ElfError& e) {
    // Only reader errors are rewrapped. A VorrelException from the architecture step leaves with
    // its own code, so "unsupported" stays distinct from "invalid".
    invalid_elf(e);
  }
}

std::shared_ptr<ElfFileInfo> ElfFileInfo::open(const std::string& elf_path, const std::string& provided_architecture) {
  std::shared_ptr<support::ElfReader> reader;
  try {
    // An S3 object has no local file to open, so its bytes are read whole and the reader works
    // from memory.
    reader = utility::is_s3_uri(elf_path)
                 ? support::ElfReader::from_memory(utility::read_whole_file(elf_path), elf_path)
                 : support::ElfReader::open(elf_path);
  } catch (const std::exception& e) {
    invalid_elf(e);
  }
  // Built outside the try, so that an error the constructor has already classified is not wrapped
  // a second time as an invalid file.
  return std::make_shared<ElfFileInfo>(std::move(reader), elf_path, provided_architecture);
}

void ElfFileInfo::set_elf_architecture(const std::string& provided_architecture) {
  if (machine.empty()) throw VorrelException(VorrelError::BAD_INPUT_ERROR, "unknown elf architecture");
  auto arch = supported_architecture(machine);
  if (!arch) throw VorrelException(VorrelError::UNSUPPORTED_FEATURE_ERROR, "unsupported elf architecture " + machine);
  // Capstone's ARM set-up here is little-endian only; a big-endian file would decode as garbage.
  if ((*arch == Architecture::AARCH64 || *arch == Architecture::ARM_CORTEXM) && !elf->is_little_endian())
    throw VorrelException(VorrelError::UNSUPPORTED_FEATURE_ERROR, "unsupported big-endian elf");
  // Two different errors are kept apart: a name that matches no supported architecture is an
  // unsupported feature, while a supported name that disagrees with the file is bad input. The
  // file's own machine decides in either case.
  if (!provided_architecture.empty()) {
    std::string provided = lower(provided_architecture);
    bool known = std::any_of(SUPPORTED_ARCHITECTURE_MAP.begin(), SUPPORTED_ARCHITECTURE_MAP.end(),
                             [&](const auto& e) { return architecture_value(e.second) == provided; });
    if (!known)
      throw VorrelException(VorrelError::UNSUPPORTED_FEATURE_ERROR,
                            "unsupported provided elf architecture " + provided);
    if (provided != architecture_value(*arch))
      throw VorrelException(VorrelError::BAD_INPUT_ERROR,
                            "architecture mismatch. elf architecture: " + std::string(architecture_value(*arch)) +
                                ". provided architecture: " + provided + ".");
  }
  // Held in locals until the switch is done, since the TriCore lookup and the default case can
  // throw; the three fields are then set together.
  int new_arch = 0, new_mode = 0;
  switch (*arch) {
    case Architecture::AARCH64:
      new_arch = CS_ARCH_ARM64;
      new_mode = CS_MODE_ARM;
      break;
    case Architecture::ARM_CORTEXM:
      new_arch = CS_ARCH_ARM;
      // Cortex-M executes Thumb code only, and the M-class flag makes capstone read system
      // register numbers as that profile defines them.
      new_mode = CS_MODE_LITTLE_ENDIAN | CS_MODE_THUMB | CS_MODE_MCLASS;
      break;
    case Architecture::TRICORE:
      new_arch = CS_ARCH_TRICORE;
      new_mode = _get_tricore_mode(*elf);
      break;
    default:
      throw VorrelException(VorrelError::UNSUPPORTED_FEATURE_ERROR, "unsupported elf architecture " + machine);
  }
  architecture = *arch;
  cs_arch = new_arch;
  cs_mode = new_mode;
  if (*arch == Architecture::ARM_CORTEXM) {
    const support::ArmAttributes attributes = support::read_arm_attributes(*elf);
    // A cut section still says what its bytes say; without them the profile is unknown, and
    // the decoder reads Armv7E-M's instructions.
    if (!attributes.problem.empty())
      PELLAM_LOG_WARNING(logger(), "{}: section .ARM.attributes cannot be read whole: {}; profile taken as {}", path,
                         attributes.problem,
                         attributes.arch && !support::m_profile_name(*attributes.arch).empty()
                             ? std::string(support::m_profile_name(*attributes.arch))
                             : std::string("unknown"));
    // An absent arch compares unequal, so an unknown profile leaves this false.
    armv81m = attributes.arch == support::ArmCpuArch::v81MMain;
    thumb1_forms = support::lacks_table_branch(attributes.arch);
  }
}

int ElfFileInfo::_get_tricore_mode(const support::ElfReader& e) {
  uint32_t flags = e.flags();
  // Modes with a capstone equivalent are settled first; the checks below only choose between
  // "known but unsupported" and "unknown" for the rest.
  if (auto mode = utility::tricore_mode_for_flags(flags)) return *mode;
  if (flags == 0x01000000u)
    throw VorrelException(VorrelError::UNSUPPORTED_FEATURE_ERROR, "unsupported tricore mode: PCP");
  if (flags == 0x02000000u)
    throw VorrelException(VorrelError::UNSUPPORTED_FEATURE_ERROR, "unsupported tricore mode: PCP2");
  // The flags are printed in decimal, so convert them before comparing with the hex constants
  // above.
  throw VorrelException(VorrelError::BAD_INPUT_ERROR, "unknown tricore flags: " + std::to_string(flags));
}

// Compares all PT_LOAD segments rather than trusting their order. The optional tells "none seen
// yet" from a segment that really lies at 0; a file without any, as relocatable objects usually
// are, gets 0.
uint64_t ElfFileInfo::get_elf_base_address() const {
  std::optional<uint64_t> lowest;
  for (const auto& seg : elf->segments())
    if (seg.type == PT_LOAD && (!lowest || seg.vaddr < *lowest)) lowest = seg.vaddr;
  return lowest.value_or(0);
}

// Uses the size in memory, not in the file, so zero-filled data at a segment's end is covered:
// vaddr 0x8000 with memsz 0x1200 gives [0x8000, 0x9200).
std::vector<std::pair<uint64_t, uint64_t>> ElfFileInfo::get_load_segments() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& seg : elf->segments())
    if (seg.type == PT_LOAD) out.emplace_back(seg.vaddr, seg.vaddr + seg.memsz);
  return out;
}

// Gives each section of an object an address of its own, since sh_addr is normally 0 throughout.
// If the contents end at 0x1234, the first NOBITS section goes to 0x2000; with size 0x14 it ends
// at 0x2014, and the next one starts at 0x2020.
void ElfFileInfo::layout_relocatable_sections() {
  // Sections with contents sit at their file offsets; uninitialised ones follow all
  // contents, page-aligned, each at least one byte long and 16-byte aligned.
  uint64_t end = 0;
  // NOBITS sections count here as well, although they occupy no file bytes; that can only move the
  // start of the uninitialised area up.
  for (const auto& s : elf->sections()) end = std::max(end, checked_add(s.offset, s.size));
  uint64_t next = checked_add(end, 0xFFF) & ~uint64_t{0xFFF};
  for (const auto& s : elf->sections()) {
    if (s.type == SHT_NOBITS) {
      section_bases[s.index] = next;
      // The minimum of one byte keeps an empty section from sharing its address with the next.
      next = checked_add(next, std::max<uint64_t>(s.size, 1));
      next = checked_add(next, 15) & ~uint64_t{15};
    } else {
      section_bases[s.index] = s.offset;
    }
  }
}

// In a relocatable object the answer comes from the table that layout_relocatable_sections fills,
// and an index missing from it yields 0.
uint64_t ElfFileInfo::section_address(const support::ElfSection& sec) const {
  if (is_relocatable) {
    auto it = section_bases.find(sec.index);
    return it == section_bases.end() ? 0 : it->second;
  }
  return sec.addr;
}

void ElfFileInfo::warn_functions_without_bytes() const {
  // An empty .text is normal in an object built with one section per function; it only
  // matters when functions claim to live there.
  std::map<size_t, std::string> empty;  // section index -> why it holds nothing
  for (const auto& s : elf->sections())
    if ((s.flags & SHF_EXECINSTR) && (s.type == SHT_NOBITS || s.size == 0))
      empty[s.index] = s.type == SHT_NOBITS ? "is NOBITS" : "has size 0";
  // Returns before the symbol table is read, as there is nothing to match functions against.
  if (empty.empty()) return;
  std::map<size_t, size_t> functions;
  // in_section() is asked before shndx is used as a key, because special values such as SHN_ABS
  // are not section indices.
  for (const auto& sym : elf->symtab())
    if (sym.type == STT_FUNC && sym.in_section() && empty.count(sym.shndx)) ++functions[sym.shndx];
  for (const auto& [index, count] : functions)
    PELLAM_LOG_WARNING(logger(), "{}: executable section {} ({}) {}: its {} function(s) have no code to analyse", path,
                       index, support::log_quote(elf->section(index)->name), empty[index], count);
}

std::vector<ExecSection> ElfFileInfo::get_exec_sections() const {
  std::vector<ExecSection> out;
  for (const auto& s : elf->sections()) {
    if ((s.flags & SHF_EXECINSTR) != SHF_EXECINSTR || s.type != SHT_PROGBITS) continue;
    uint64_t start = section_address(s);
    // The end is inclusive: a start of 0x1000 and a size of 0x40 give 0x103f.
    out.push_back(ExecSection{start, start + s.size - 1, elf->section_data(s)});
  }
  return out;
}

// Requiring SHT_PROGBITS leaves out .bss, which has no bytes to read, and a null section is simply
// not data.
bool ElfFileInfo::is_data_section(const support::ElfSection* sec, bool is_readonly) {
  if (!sec) return false;
  return (sec->flags & SHF_EXECINSTR) != SHF_EXECINSTR && sec->type == SHT_PROGBITS &&
         (sec->flags & SHF_ALLOC) == SHF_ALLOC && (!is_readonly || (sec->flags & SHF_WRITE) != SHF_WRITE);
}

std::map<uint64_t, std::string> ElfFileInfo::extract_strings(size_t min_length) const {
  // Tab, vertical tab, form feed and carriage return belong to a run, but a newline ends it:
  // "hello\nabc" with a minimum of 4 yields only "hello".
  auto printable = [](unsigned char c) {
    return (c >= 0x20 && c <= 0x7e) || c == 0x09 || c == 0x0b || c == 0x0c || c == 0x0d;
  };
  std::map<uint64_t, std::string> out;
  for (const auto& s : elf->sections()) {
    if (!is_data_section(&s)) continue;
    std::string_view data = elf->section_data(s);
    uint64_t base = section_address(s);
    size_t run_start = 0;
    std::string buf;
    for (size_t k = 0; k < data.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(data[k]);
      if (printable(c)) {
        if (buf.empty()) run_start = k;
        buf.push_back(static_cast<char>(c));
      } else {
        if (buf.size() >= min_length) out[base + run_start] = buf;
        buf.clear();
      }
    }
    // Stores a run that reaches the section's last byte with no terminator. The buffer is local to
    // each section, so text never joins across two of them.
    if (buf.size() >= min_length) out[base + run_start] = buf;
  }
  return out;
}

// Adds to the counters and to the dependency string without resetting them, so it must run once
// per object; a second call would double everything.
void ElfFileInfo::count_symbols_and_dependencies() {
  for (const auto& s : elf->sections()) {
    if (s.type == SHT_SYMTAB || s.type == SHT_DYNSYM) {
      for (const auto& sym : *elf->symbol_table(s)) {
        if (sym.type == STT_FUNC)
          ++function_count;
        else if (sym.type == STT_OBJECT)
          ++variable_count;
      }
    }
  }
  for (const auto& name : needed_libraries(*elf)) dependencies += name + ";";
}

// ------------------------------------------------------------------ CUDA fat binaries

namespace {
std::string cuda_objdump_tool() {
  // An empty variable counts as unset. If the search finds nothing, the bare name is returned and
  // the failure shows up when the tool is started.
  if (const char* env = std::getenv("CUDA_TOOL_OBJDUMP"); env && *env) return env;
  std::string found = support::find_program("cuobjdump");
  return found.empty() ? std::string("cuobjdump") : found;
}
}  // namespace

std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const support::ElfReader& elf, const std::string& path) {
  try {
    if (!support::has_cuda_fatbin_section(elf)) return {false, {}};
    if (utility::is_s3_uri(path)) {
      PELLAM_LOG_DEBUG(logger(), "fat binary test needs a local file: {}", path);
      return {false, {}};
    }
    std::string local = std::filesystem::absolute(path).string();
    support::CudaFatbinTest test = support::cuda_fatbin_test(elf, local, cuda_objdump_tool());
    if (!test.is_fatbin) {
      if (!test.reason.empty()) PELLAM_LOG_DEBUG(logger(), "{}", support::log_quote(test.reason));
      return {false, {}};
    }
    // Still inside the try: an error while reading the names turns the whole answer into "no fat
    // binary".
    return {true, needed_libraries(elf)};
  } catch (const std::exception& e) {
    PELLAM_LOG_DEBUG(logger(), "fat binary test failed for {}: {}", path, e.what());
    return {false, {}};
  }
}

std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const std::string& path) {
  // Opening the file can throw before the other overload's own handler is in place, so this one
  // needs its own.
  try {
    auto reader = utility::is_s3_uri(path) ? support::ElfReader::from_memory(utility::read_whole_file(path), path)
                                           : support::ElfReader::open(path);
    return is_cuda_fatbin(*reader, path);
  } catch (const std::exception& e) {
    PELLAM_LOG_DEBUG(logger(), "fat binary test failed for {}: {}", path, e.what());
    return {false, {}};
  }
}

}  // namespace pellam::vorrel
