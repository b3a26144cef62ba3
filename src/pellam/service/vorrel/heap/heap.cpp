/*
 * Holds what the heap scans have in common: the allocator name sets, the totals, the parsing of
 * literal sizes and the choice of scan. scan_heap opens the file once to read its ELF type and
 * then hands the path to the object or linked-file scan. The scans collect sites in a PerFunction,
 * take sizes from match_size_insn, and finish in build_report, which derives the totals in a
 * single pass. The name sets are linked: a callee outside size_in_first_arg gets no size, and one
 * outside free_like then counts as dynamic.
 */
#include "pellam/service/vorrel/heap/heap.h"

#include <elf.h>

#include <cerrno>
#include <filesystem>

#include "pellam/service/vorrel/heap/internal.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/regex.h"
#include "pellam/service/vorrel/support/text.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/quillet/quillet.h"

namespace pellam::heap {

const NameSet& default_allocators() {
  // The 32-bit manglings of new (_Znwj, _Znaj) are there because Cortex-M C++ calls them.
  static const NameSet names{"malloc",
                             "calloc",
                             "realloc",
                             "reallocarray",
                             "free",
                             "posix_memalign",
                             "aligned_alloc",
                             "memalign",
                             "strdup",
                             "strndup",
                             "asprintf",
                             "vasprintf",
                             "getline",
                             "_malloc_r",
                             "_calloc_r",
                             "_realloc_r",
                             "_free_r",
                             "_Znwm",
                             "_Znam",
                             "_ZnwmRKSt9nothrow_t",
                             "_Znwj",
                             "_Znaj",
                             "_ZnwjRKSt9nothrow_t",
                             "_ZdlPv",
                             "_ZdaPv",
                             "pvPortMalloc",
                             "vPortFree",
                             "mbedtls_calloc",
                             "mbedtls_free"};
  return names;
}

const NameSet& free_like() {
  static const NameSet names{"free", "_free_r", "vPortFree", "mbedtls_free", "_ZdlPv", "_ZdaPv"};
  return names;
}

// calloc and realloc are absent because their first argument is not the whole byte count: calloc
// takes an element count there and realloc a pointer.
const NameSet& size_in_first_arg() {
  static const NameSet names{"malloc", "pvPortMalloc",       "_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t", "_Znwj",
                             "_Znaj",  "_ZnwjRKSt9nothrow_t"};
  return names;
}

const support::LoggerPtr& logger() {
  static const support::LoggerPtr log = support::get_logger("pellam.service.vorrel.heap");
  return log;
}

// The returned reference lasts only until another new caller is added, since growing entries_ may
// move its elements. The index holds positions instead of pointers for the same reason.
std::vector<AllocSite>& PerFunction::sites_of(const std::string& caller) {
  auto [it, added] = index_.try_emplace(caller, entries_.size());
  if (added) entries_.emplace_back(caller, std::vector<AllocSite>{});
  return entries_[it->second].second;
}

// Sites of malloc with size 64, malloc with no size, and free give alloc_sites 3, static_bytes 64
// and dynamic_sites 1.
HeapReport build_report(PerFunction per_function) {
  HeapReport report;
  std::unordered_map<std::string, size_t> callee_index;
  HeapTotals& t = report.totals;
  for (const auto& [caller, sites] : per_function.entries()) {
    for (const auto& site : sites) {
      ++t.alloc_sites;
      auto [it, added] = callee_index.try_emplace(site.callee, t.by_callee.size());
      if (added) t.by_callee.emplace_back(site.callee, 0);
      ++t.by_callee[it->second].second;
      // The skip comes after the counters above, so deallocators still appear in alloc_sites and
      // by_callee.
      if (free_like().count(site.callee)) continue;
      // A negative literal is no size a program can allocate: the site counts as dynamic.
      if (site.size && *site.size >= 0)
        t.static_bytes += *site.size;
      else
        ++t.dynamic_sites;
    }
  }
  // The move has to wait until the loop is done, because the loop reads the callers from
  // per_function.
  report.per_function = std::move(per_function);
  return report;
}

int64_t parse_imm(std::string_view token) {
  const std::string lowered = support::lower(token);
  // The base is picked from the lowered copy, so "0X80" is read as hexadecimal too: "0x80" gives
  // 128 and "-0x10" gives -16.
  const int base = lowered.starts_with("0x") || lowered.starts_with("-0x") ? 16 : 10;
  const auto n = support::python_int(token, base);
  if (!n) throw std::invalid_argument("invalid literal for int(): '" + std::string(token) + "'");
  // Bounding the magnitude by INT64_MAX makes the negation below unable to overflow; the cost is
  // that INT64_MIN itself is rejected.
  if (n->overflow || n->magnitude > static_cast<unsigned __int128>(INT64_MAX))
    throw std::out_of_range("literal out of range: '" + std::string(token) + "'");
  const auto value = static_cast<int64_t>(n->magnitude);
  return n->negative ? -value : value;
}

namespace {

#define IMM_GROUP R"((-?(?:0x[0-9a-fA-F]+|\d+)))"
const support::Regex& a64_mov_x0() {
  // The required '#' keeps register moves out: "mov w0, #0x80" matches, while "mov x0, x1" does
  // not.
  static const support::Regex p(R"(^mov\s+[xw]0\s*,\s*#)" IMM_GROUP, {.ignore_case = true});
  return p;
}
const support::Regex& a64_movz_x0() {
  static const support::Regex p(R"(^movz\s+[xw]0\s*,\s*#)" IMM_GROUP, {.ignore_case = true});
  return p;
}
const support::Regex& cm_mov_r0() {
  // Accepts the spellings mov, movs, mov.w and movw, with r0 as the destination.
  static const support::Regex p(R"(^mov(?:s|\.w|w)?\s+r0\s*,\s*#)" IMM_GROUP, {.ignore_case = true});
  return p;
}
#undef IMM_GROUP
// The shift that follows a movz immediate: movz x0, #0x1, lsl #16 moves 0x10000.
const support::Regex& a64_lsl_suffix() {
  static const support::Regex p(R"(^\s*,\s*lsl\s*#(\d+))", {.ignore_case = true});
  return p;
}

}  // namespace

// For an architecture that is neither of the two, no pattern is tried and the result is nullopt.
// Negative literals are returned as they are; the look-back callers turn them into "no size".
std::optional<int64_t> match_size_insn(std::string_view insn, std::string_view arch) {
  std::optional<support::RegexMatch> m;
  bool a64 = arch == detail::arch_aarch64();
  if (a64) {
    m = a64_mov_x0().find_at_start(insn);
    // The mov pattern needs white space right after "mov", so it cannot match movz, which takes
    // its own pattern.
    if (!m) m = a64_movz_x0().find_at_start(insn);
  } else if (arch == detail::arch_cortexm()) {
    m = cm_mov_r0().find_at_start(insn);
  }
  if (!m) return std::nullopt;
  std::string_view imm = *(*m)[1];
  int64_t value = 0;
  try {
    value = parse_imm(imm);
  } catch (const std::out_of_range&) {
    return std::nullopt;  // no allocation is that large
  }
  if (a64) {
    // The captured text is a view into insn, so the pointer difference gives the offset just past
    // the immediate, where a shift may follow.
    size_t rest = static_cast<size_t>(imm.data() + imm.size() - insn.data());
    if (auto shift = a64_lsl_suffix().find_at_start(insn.substr(rest))) {
      int64_t bits = parse_imm(*(*shift)[1]);
      // These limits are checked before shifting so that the result fits in int64_t: value 1 with
      // 16 bits gives 65536, while value 2 with 62 bits exceeds INT64_MAX >> 62, which is 1, and
      // is refused.
      if (bits >= 63 || value < 0 || value > (INT64_MAX >> bits)) return std::nullopt;
      value <<= bits;
    }
  }
  return value;
}

namespace detail {

const std::string& arch_aarch64() {
  static const std::string name = quillet::ARCH_AARCH64;
  return name;
}
const std::string& arch_cortexm() {
  static const std::string name = quillet::ARCH_CORTEXM;
  return name;
}

std::shared_ptr<support::ElfReader> open_elf(const std::string& path) {
  std::error_code ec;
  // Only a definite "does not exist" raises here; if the check itself fails, ec is set and the
  // reader's open gets to report the problem.
  if (!std::filesystem::exists(path, ec) && !ec) throw FileNotFoundError(support::os_error_text(ENOENT, path));
  return support::ElfReader::open(path);
}

std::string effective_arch(const std::optional<std::string>& arch, const std::string& path) {
  if (arch && !arch->empty()) return *arch;
  return detect_arch(path);
}

bool scanned_arch(std::string_view arch) { return arch == arch_aarch64() || arch == arch_cortexm(); }

}  // namespace detail

bool is_relocatable(const std::string& elf_path) { return detail::open_elf(elf_path)->type() == ET_REL; }

std::string detect_arch(const std::string& elf_path) {
  switch (detail::open_elf(elf_path)->machine()) {
    case EM_AARCH64:
      return detail::arch_aarch64();
    case EM_ARM:
      return detail::arch_cortexm();
    default:
      // The empty name fails scanned_arch, so the scans return an empty report for other machines.
      return "";
  }
}

// The type check comes first because an object's calls are still unresolved and must be found
// through relocations.
HeapReport scan_heap(const std::string& path, const std::optional<std::string>& arch, const NameSet& allocators) {
  if (is_relocatable(path)) return scan_heap_object(path, arch, allocators);
  return scan_heap_elf(path, arch, allocators);
}

}  // namespace pellam::heap
