// Direct callees and indirect-call sites from instruction texts, and the core's
// call-graph DOT file read back.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "pellam/service/vorrel/quillet/patterns.h"
#include "pellam/service/vorrel/quillet/quillet.h"
#include "pellam/service/vorrel/quillet/text_util.h"
#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/support/text_input.h"

namespace pellam::quillet {

using detail::patterns;
using detail::strip;

namespace {

// The digits of a whole token "0x<hex digits>" with or without a "#" before it: an address.
std::optional<std::string_view> hex_address_digits(std::string_view token) {
  if (!token.empty() && token[0] == '#') token.remove_prefix(1);
  if (token.size() < 3 || token[0] != '0' || token[1] != 'x') return std::nullopt;
  token.remove_prefix(2);
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  return token;
}

// A jump whose target no text of the listing gives and that leaves the function: on Cortex-M a
// load of pc from a literal (no index: never a table) or bx through any register but lr; on
// AArch64 br through x16 or x17, the registers the procedure call standard leaves to linkers'
// veneers (compilers' tables branch through others).
bool leaves_by_register(std::string_view t, bool a64) {
  if (a64) return t == "br x16" || t == "br x17";
  if (t.starts_with("bx ") || t.starts_with("bx.n ")) return strip(t.substr(t.find(' '))) != "lr";
  // An add to pc of ip, the register the standard leaves to veneers (ld.lld's Thumb-1 thunk);
  // compilers' Thumb-1 tables add a low register.
  if (t == "add pc, ip") return true;
  const size_t at = t.find("pc, [pc");
  if (!t.starts_with("ldr") || at == std::string_view::npos) return false;
  const std::string_view rest = t.substr(at + 7);
  return rest.starts_with("]") || rest.starts_with(", #");
}

// A pop into pc of the slot that the instruction before it stored (ld.lld's Thumb-1 thunk:
// "str r0, [sp, #4]; pop {r0, pc}"): a jump to the stored address, never a return. A compiler
// never stores what it pops at once.
bool pops_stored_pc(std::string_view prev, std::string_view t) {
  if (!t.starts_with("pop {") || !t.ends_with(", pc}") || !prev.starts_with("str r")) return false;
  const std::string_view before_pc = t.substr(5, t.size() - 5 - 5);
  const std::string slot = "[sp, #" + std::to_string(4 * _count_regs(before_pc)) + "]";
  return prev.ends_with(", " + slot);
}

}  // namespace

std::string _resolve_callee_token(std::string_view token, const AddrToName* addr_to_name) {
  while (!token.empty() && (token.front() == '<' || token.front() == '>')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == '<' || token.back() == '>')) token.remove_suffix(1);
  token = strip(token);
  if (token.ends_with("@plt")) token.remove_suffix(4);
  // Address 0 (a call into a Cortex-M's ITCM; listings of earlier versions wrote it "#0"): the
  // function there, when one has that address; else the token stays, a callee no frame is
  // known of.
  if (token == "#0" || token == "#0x0") {
    if (addr_to_name) {
      auto it = addr_to_name->find(0);
      if (it != addr_to_name->end()) return it->second;
    }
    return std::string(token);
  }
  if (auto digits = hex_address_digits(token)) {
    if (!addr_to_name || addr_to_name->empty()) return "";
    auto addr = support::plain_u64(*digits, 16);
    if (!addr) return "";
    auto it = addr_to_name->find(*addr);
    return it == addr_to_name->end() ? "" : it->second;
  }
  return std::string(token);
}

std::string _strip_symbol(std::string_view name) { return _resolve_callee_token(name, nullptr); }

Callees detail::callees_in(Texts instructions, std::string_view arch, const AddrToName* addr_to_name) {
  const auto& P = patterns();
  Callees out;
  std::unordered_set<std::string> emitted;
  auto emit = [&](std::string_view token) {
    std::string name = _resolve_callee_token(token, addr_to_name);
    if (name.empty() || !emitted.insert(name).second) return;
    out.direct.push_back(std::move(name));
  };
  auto warn = [&](std::string_view reg, size_t i) {
    out.indirect.push_back("indirect call via " + std::string(reg) + " at instruction " + std::to_string(i));
  };
  const bool a64 = arch == ARCH_AARCH64, cm = arch == ARCH_CORTEXM, tc = arch == ARCH_TRICORE;
  if (!a64 && !cm && !tc) return out;
  for (size_t i = 0; i < instructions.size(); ++i) {
    const std::string_view t = instructions[i];
    if (!out.leaving_jump && (cm || a64))
      out.leaving_jump = leaves_by_register(t, a64) || (cm && i > 0 && pops_stored_pc(instructions[i - 1], t));
    // Both filters only turn away texts no pattern below matches: the stricter Cortex-M one
    // alone serves there.
    if (cm ? !detail::may_call_cortexm(t) : !detail::may_call(t)) continue;
    if (a64) {
      if (auto m = P.A64_BLR.find_at_start(t))
        warn(m->str(1), i);
      else if (auto m2 = P.A64_BL.find_at_start(t))
        emit(m2->str(1));
    } else if (cm) {
      // "blx" forms and "bl" ones exclude each other by the third letter: only the patterns
      // of a text's own form are tried, in their order.
      if ((t[2] | 0x20) != 'x') {
        if (auto callee = detail::read_cm_bl(t)) emit(*callee);
      } else if (auto m = P.CM_BLX_REG.find_at_start(t)) {
        warn(m->str(1), i);
      } else if (auto m3 = P.CM_BLX_SYM.find_at_start(t)) {
        emit(m3->str(1));
      }
    } else {
      if (auto m = P.TC_CALLI.find_at_start(t))
        warn(m->str(1), i);
      else if (auto m2 = P.TC_CALL.find_at_start(t))
        emit(m2->str(1));
    }
  }
  return out;
}

Callees extract_callees(const std::vector<std::string>& instructions, std::string_view arch,
                        const AddrToName* addr_to_name) {
  return detail::callees_in(detail::views(instructions), arch, addr_to_name);
}

namespace {

// The lines of one stretch that name an edge or a node, in order. Text-mode line ends:
// "\n", "\r\n" and "\r".
std::vector<detail::DotLine> read_dot_lines(std::string_view text) {
  std::vector<detail::DotLine> out;
  auto handle = [&](std::string_view line) {
    if (auto d = detail::read_dot_line(strip(line))) out.push_back(*d);
  };
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      handle(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) handle(text.substr(start));
  return out;
}

}  // namespace

CallGraph parse_callgraph_dot_text(std::string_view raw) {
  const std::string text = support::utf8_replace(raw);
  // The patterns are matched on workers, a stretch each: a stretch ends just after a line
  // feed, where a line ends whatever precedes it. The graph is built in file order.
  const auto stretches = support::parallel_map(detail::line_stretches(text), support::default_worker_count(),
                                               [](std::string_view part) { return read_dot_lines(part); });
  CallGraph graph;
  // The edges met so far, as views into the text: an edge given twice is kept once. Nothing
  // but the graph's own names is copied.
  struct EdgeHash {
    size_t operator()(const std::pair<std::string_view, std::string_view>& e) const {
      const std::hash<std::string_view> h;
      return h(e.first) * 0x9e3779b97f4a7c15ULL ^ h(e.second);
    }
  };
  std::unordered_set<std::pair<std::string_view, std::string_view>, EdgeHash> seen;
  std::string caller;
  for (const auto& lines : stretches)
    for (const detail::DotLine& l : lines) {
      caller.assign(l.caller);
      auto& list = graph[caller];
      if (!l.callee.empty() && seen.emplace(l.caller, l.callee).second) list.emplace_back(l.callee);
    }
  return graph;
}

CallGraph parse_callgraph_dot(const std::string& path) {
  support::refuse_special_file(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    throw FileError(err, path, support::os_error_text(err, path));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_callgraph_dot_text(ss.str());
}

}  // namespace pellam::quillet
