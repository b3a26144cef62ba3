#pragma once
// Demangling helpers of the symbol table: one batch run of an external demangler
// (c++filt, rustfilt) through pipes, the in-process fallback, and the removal of a
// parameter list from a demangled C++ name.
//
// Names are byte strings: nothing here decodes or re-encodes them, so a name that is
// not valid UTF-8 reaches the demangler, and comes back, byte for byte.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellam::vorrel {

// Outcome of the in-process demangler for one name.
enum class DemangleStatus {
  OK,            // `text` is the demangled form
  INVALID_NAME,  // not a valid mangled name: callers keep the name itself
  FAILED,        // the demangler itself failed (out of memory, ...)
};
struct InProcessDemangle {
  DemangleStatus status = DemangleStatus::INVALID_NAME;
  std::string text;
};

// Demangles one name with the C++ runtime's demangler. Only names starting with "_Z" are
// tried: the runtime would also turn a plain type code such as "i" into "int".
InProcessDemangle demangle_in_process(const std::string& name);

// False when c++filt certainly prints the name unchanged. c++filt demangles each run of
// letters, digits, "_", "$" and "." on its own, after one leading "." or "$", and only a
// run starting "_Z", "_R" or "_GLOBAL_" with "_I_"/"_D_" (or a separator and "I_"/"D_")
// has a demangled form. So a name such as "_GLOBAL_OFFSET_TABLE_", in every PIE, costs no
// c++filt run.
bool cxxfilt_may_change(std::string_view name);

// The completed run of one filter program: its exit status and standard output.
struct FilterRun {
  int exit_code = 0;
  std::string out;
};

// Runs cmd (program name, then arguments) with the names on its standard input, one per
// line. nullopt when the program is not on the search path or cannot be started. A
// program killed by a signal reports a non-zero status.
std::optional<FilterRun> run_filter(const std::vector<std::string>& cmd, const std::vector<std::string>& names);

// The lines of a demangler's output: split at "\n"; a final line break adds no empty line.
std::vector<std::string> split_output_lines(const std::string& out);

// True when text ends with the C++ keyword "operator" (not part of a longer identifier).
bool is_operator_keyword(std::string_view text);

// The demangled name without its trailing parameter list (and qualifiers after it), as
// c++filt -p prints it; operator names and template arguments are kept.
std::string strip_function_params(std::string_view demangled);

}  // namespace pellam::vorrel
