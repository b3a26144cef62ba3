// Listing-text scan: the sites of one function whose instructions are at hand as text lines
// ("bl 0x4000 <malloc>", "bl.w pvPortMalloc", ...).
#include "pellam/service/vorrel/heap/internal.h"
#include "pellam/service/vorrel/support/regex.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::heap {

namespace {

const support::Regex& a64_bl_fn() {
  // The address group is optional and needs white space after it: "bl 0x4000 <malloc>" captures
  // "malloc", but a bare "bl 0x4000" captures "0x4000", which resolve_call_symbol later discards.
  static const support::Regex p(R"(^bl\s+(?:0x[0-9a-fA-F]+\s+)?<?([^>\s]+)>?)");
  return p;
}
const support::Regex& cm_bl_fn() {
  // The name must start with a letter or underscore, so a bare address never matches here.
  static const support::Regex p(R"(^bl(?:\.w)?\s+(?:0x[0-9a-fA-F]+\s+)?<?([a-zA-Z_]\w*(?:@plt)?)>?)",
                                {.ignore_case = true});
  return p;
}
const support::Regex& cm_blx_fn() {
  // "blx r3" also matches and captures "r3"; the register-name check in resolve_call_symbol drops
  // it.
  static const support::Regex p(R"(^blx\s+(?:0x[0-9a-fA-F]+\s+)?<?([a-zA-Z_]\w*(?:@plt)?)>?)", {.ignore_case = true});
  return p;
}
const support::Regex& cm_reg_name() {
  static const support::Regex p(R"((?:r\d+|sp|lr|pc|ip|sb|sl|fp))", {.ignore_case = true});
  return p;
}
const support::Regex& a64_reg_name() {
  static const support::Regex p(R"((?:[xw]\d+|sp|lr|fp|wzr|xzr))", {.ignore_case = true});
  return p;
}
const support::Regex& address() {
  static const support::Regex p(R"(0x[0-9a-fA-F]+)");
  return p;
}
// Any branch with link, named target or register: the register no longer holds a literal after it.
const support::Regex& any_call() {
  static const support::Regex p(R"(^(?:bl|blx|blr|blraa|blrab|bl\.w)\s)", {.ignore_case = true});
  return p;
}
// Instructions whose first operand is read, not written.
const support::Regex& no_dest() {
  static const support::Regex p(
      R"(^(?:st\w*|cmp|cmn|tst|teq|b|b\.\w+|b\w\w|cbn?z|tbn?z|bx|br|ret|push|pld|dmb|dsb|isb|nop|it\w*)\s)",
      {.ignore_case = true});
  return p;
}
const support::Regex& first_operand_arg_reg(bool a64) {
  static const support::Regex a64p(R"(^\S+\s+[xw]0\s*(?:,|$))", {.ignore_case = true});
  // The '!' alternative covers base write-back, as in "ldm r0!, {r1, r2}", where r0 is changed
  // although it is the address operand.
  static const support::Regex cmp(R"(^\S+\s+r0\s*(?:,|$|!))", {.ignore_case = true});
  return a64 ? a64p : cmp;
}
const support::Regex& cm_pop_list() {
  // Loads with a register list name their destinations inside the braces, so the first-operand
  // pattern would miss "pop {r0, r4}".
  static const support::Regex p(R"(^(?:pop|ldm\w*)(?:\.w)?\s[^{]*\{[^}]*\br0\b)", {.ignore_case = true});
  return p;
}

// Whether the line sets the first argument register other than by a literal move.
bool writes_first_arg(std::string_view line, bool a64) {
  // Calls must be tested before no_dest, whose b\w\w alternative also matches "blx" and "blr" and
  // would report the register as untouched.
  if (any_call().match(line)) return true;
  if (!a64 && cm_pop_list().match(line)) return true;
  if (no_dest().match(line)) return false;
  return first_operand_arg_reg(a64).match(line);
}

}  // namespace

// Returns the bare symbol a call line names, or an empty string when the line is no call, or its
// target is only an address or a register.
std::string resolve_call_symbol(std::string_view insn, std::string_view arch) {
  std::optional<support::RegexMatch> m;
  const support::Regex* reg = nullptr;
  if (arch == detail::arch_aarch64()) {
    m = a64_bl_fn().find_at_start(insn);
    reg = &a64_reg_name();
  } else if (arch == detail::arch_cortexm()) {
    m = cm_bl_fn().find_at_start(insn);
    if (!m) m = cm_blx_fn().find_at_start(insn);
    reg = &cm_reg_name();
  }
  if (!m) return "";
  std::string_view target = *(*m)[1];
  while (!target.empty() && (target.front() == '<' || target.front() == '>')) target.remove_prefix(1);
  while (!target.empty() && (target.back() == '<' || target.back() == '>')) target.remove_suffix(1);
  target = support::strip(target);
  // Dropping "@plt" lets a call through a stub match the plain allocator name: "malloc@plt"
  // becomes "malloc".
  if (target.size() >= 4 && target.substr(target.size() - 4) == "@plt") target.remove_suffix(4);
  // Full matches are used so that a function whose name merely begins like a register, such as
  // "r0_init", is kept.
  if (target.empty() || address().full_match(target) || reg->full_match(target)) return "";
  return std::string(target);
}

std::optional<int64_t> extract_static_size(const std::vector<std::string>& insns, int64_t call_idx,
                                           std::string_view arch) {
  // An index equal to the line count is allowed and looks back from the end of the listing. A
  // negative index runs no iteration and yields nullopt.
  if (call_idx > static_cast<int64_t>(insns.size())) throw std::out_of_range("list index out of range");
  int64_t start = std::max<int64_t>(0, call_idx - LOOKBACK_MAX);
  bool a64 = arch == detail::arch_aarch64();
  for (int64_t j = call_idx - 1; j >= start; --j) {
    const std::string& line = insns[static_cast<size_t>(j)];
    // A literal move also writes the register, so it has to be recognised before writes_first_arg
    // is asked. The nearest one wins: "mov r0, #16" then "mov r0, #32" before the call gives 32.
    if (auto size = match_size_insn(line, arch)) {
      if (*size < 0) return std::nullopt;
      return size;
    }
    if (!detail::scanned_arch(arch)) continue;
    if (writes_first_arg(line, a64)) return std::nullopt;
  }
  return std::nullopt;
}

// Each line counts as one instruction, both for insn_index and for the LOOKBACK_MAX window, so any
// extra line in the listing shortens the reach of the size search.
std::vector<AllocSite> scan_function_insns(const std::string& fn_name, const std::vector<std::string>& insns,
                                           std::string_view arch, const NameSet& allocators) {
  std::vector<AllocSite> sites;
  for (size_t idx = 0; idx < insns.size(); ++idx) {
    std::string sym = resolve_call_symbol(insns[idx], arch);
    if (sym.empty() || !allocators.count(sym)) continue;
    std::optional<int64_t> size;
    // For other callees, calloc or free for instance, the size stays empty without a search.
    if (size_in_first_arg().count(sym)) size = extract_static_size(insns, static_cast<int64_t>(idx), arch);
    sites.push_back({fn_name, sym, size, static_cast<int64_t>(idx)});
  }
  return sites;
}

}  // namespace pellam::heap
