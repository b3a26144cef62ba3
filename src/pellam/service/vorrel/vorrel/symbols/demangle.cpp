/*
 * Turns mangled symbol names into readable ones, in batches through an external filter or one at a
 * time in this process. The symbol table builder picks the names worth sending with
 * cxxfilt_may_change, sends them with run_filter and pairs answers with names by position after
 * split_output_lines. When the filter is missing, fails or returns another number of lines, it
 * falls back to demangle_in_process and, for names that are not Rust, strip_function_params. The
 * functions share no state.
 */
#include "pellam/service/vorrel/vorrel/symbols/demangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "pellam/service/vorrel/support/process.h"
#include "pellam/service/vorrel/support/text.h"

namespace pellam::vorrel {

namespace {
using support::is_space;
using support::rstrip;

// Letters and digits; a byte of a multi-byte UTF-8 sequence counts as a letter, since
// identifiers hold letters there far more often than anything else.
bool is_word_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
}  // namespace

InProcessDemangle demangle_in_process(const std::string& name) {
  InProcessDemangle result;
  if (!name.starts_with("_Z")) {
    result.status = DemangleStatus::INVALID_NAME;
    return result;
  }
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so the pointer must be released with
  // std::free, not delete.
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  if (status == 0 && text) {
    result.status = DemangleStatus::OK;
    result.text = text.get();
  } else if (status == -2) {
    // Status -2 concerns this name alone; another failure becomes FAILED, on which the table
    // builder keeps the mangled names for its whole batch.
    result.status = DemangleStatus::INVALID_NAME;
  } else {
    result.status = DemangleStatus::FAILED;
  }
  return result;
}

bool cxxfilt_may_change(std::string_view name) {
  // c++filt reads a run into a 32,767-byte buffer and starts a new run where it fills up:
  // a longer name could hide a run start anywhere.
  if (name.size() >= 32766) return true;
  auto symbol_char = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           c == '.';
  };
  // "_GLOBAL_" names only the constructor and destructor lists ("_GLOBAL__I_...").
  auto demangles = [](std::string_view run) {
    if (run.starts_with("_Z") || run.starts_with("_R")) return true;
    // The size test keeps indexes 8 to 10 in range. "_GLOBAL__I_x" passes with "_", "I" and "_"
    // there; "_GLOBAL_OFFSET_TABLE_" fails on the "O" at index 8.
    return run.size() > 10 && run.starts_with("_GLOBAL_") && (run[8] == '.' || run[8] == '_' || run[8] == '$') &&
           (run[9] == 'D' || run[9] == 'I') && run[10] == '_';
  };
  for (size_t at = 0; at < name.size(); ++at) {
    if (!symbol_char(static_cast<unsigned char>(name[at]))) continue;
    size_t end = at;
    while (end < name.size() && symbol_char(static_cast<unsigned char>(name[end]))) ++end;
    std::string_view run = name.substr(at, end - at);
    if (run[0] == '.' || run[0] == '$') run.remove_prefix(1);
    // A c++filt built for a target that prefixes "_" to every name strips one more.
    if (demangles(run) || (run.starts_with("_") && demangles(run.substr(1)))) return true;
    // The byte at end, if there is one, is no symbol character, so the loop's own increment may
    // skip it.
    at = end;
  }
  return false;
}

std::optional<FilterRun> run_filter(const std::vector<std::string>& cmd, const std::vector<std::string>& names) {
  if (cmd.empty() || support::find_program(cmd[0]).empty()) return std::nullopt;
  support::ProcessOptions options;
  size_t total = names.size();
  for (const auto& n : names) total += n.size();
  options.stdin_data.reserve(total + 1);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) options.stdin_data += '\n';
    options.stdin_data += names[i];
  }
  // Ends the last name too, so n names without line breaks make n lines, and an empty name still
  // holds its place.
  options.stdin_data += '\n';
  support::ProcessResult run = support::run_process(cmd, options);
  if (!run.started) return std::nullopt;
  FilterRun out;
  out.exit_code = run.signal != 0 ? -run.signal : run.exit_code;
  // A run cut off by the timeout must not pass for a success, since its output may be incomplete.
  if (run.timed_out && out.exit_code == 0) out.exit_code = -1;
  out.out = std::move(run.out);
  return out;
}

std::vector<std::string> split_output_lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) {
      lines.emplace_back(out, pos);
      break;
    }
    lines.emplace_back(out, pos, nl - pos);
    pos = nl + 1;
  }
  return lines;
}

bool is_operator_keyword(std::string_view text) {
  constexpr std::string_view kw = "operator";
  if (!text.ends_with(kw)) return false;
  if (text.size() == kw.size()) return true;
  // The byte before the keyword decides: "ns::operator" counts, "myoperator" does not.
  return !is_word_char(static_cast<unsigned char>(text[text.size() - kw.size() - 1]));
}

std::string strip_function_params(std::string_view demangled) {
  if (demangled.find('(') == std::string_view::npos) return std::string(demangled);
  long angle = 0, paren = 0, start = -1;
  size_t i = 0;
  const size_t n = demangled.size();
  while (i < n) {
    char ch = demangled[i];
    if (ch == '<') {
      if (is_operator_keyword(rstrip(demangled.substr(0, i)))) {
        // The operator's own symbols: <, <<, <=, <<= and <=> pass whole.
        while (i < n && (demangled[i] == '<' || demangled[i] == '>' || demangled[i] == '=')) ++i;
        continue;
      }
      ++angle;
    } else if (ch == '>' && angle > 0) {
      --angle;
    } else if (angle == 0) {
      if (ch == '(') {
        // Each top-level group overwrites start, so the last one wins: "(anonymous
        // namespace)::f(int)" ends with start at 24 and keeps "(anonymous namespace)::f".
        // Parentheses inside template arguments are not seen here.
        if (paren == 0) start = static_cast<long>(i);
        ++paren;
      } else if (ch == ')') {
        --paren;
      }
    }
    ++i;
  }
  // -1 means no parenthesis outside template arguments; cutting at 0 would leave an empty name.
  if (start <= 0) return std::string(demangled);
  std::string_view head = rstrip(demangled.substr(0, static_cast<size_t>(start)));
  // Here the last group is the call operator's own "()", as in "A::operator()", and must stay.
  // With parameters, "A::operator()(int)", the cut falls after "()" instead.
  if (head.ends_with("operator")) return std::string(demangled);
  return std::string(head);
}

}  // namespace pellam::vorrel
