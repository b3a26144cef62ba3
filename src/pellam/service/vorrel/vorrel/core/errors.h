#pragma once
// Error codes and the one exception type of the core. The codes double as the
// exit statuses of the command-line programs.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pellam::vorrel {

enum class VorrelError : int {
  UNDEFINED_ERROR = 1,  // exit status for any error that is not a VorrelException
  INTERNAL_ERROR = 2,
  BAD_INPUT_ERROR = 3,
  UNSUPPORTED_FEATURE_ERROR = 4,
  IO_ERROR_ON_OUTPUT_FILE = 5,
  ELF_STRIPPED = 6,
  MEM_LIMIT_EXCEEDED = 7,  // reserved, never raised
};

// Member name ("BAD_INPUT_ERROR"); "" for a value outside the enumeration.
std::string_view error_name(VorrelError code);

// The exception's text is the message alone: no code or class name is added.
class VorrelException : public std::runtime_error {
 public:
  VorrelException(VorrelError error_code, std::string message, std::exception_ptr cause = nullptr);

  VorrelError error_code() const noexcept { return error_code_; }
  int code() const noexcept { return static_cast<int>(error_code_); }
  const std::string& message() const noexcept { return message_; }
  // The failure this one wraps, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  VorrelError error_code_;
  std::string message_;
  std::exception_ptr cause_;
};

// Text of an exception in flight as the wrapping rule uses it: a VorrelException
// contributes its message, any std::exception its what(), anything else "unknown error".
std::string exception_text(const std::exception_ptr& error);

// The wrapping rule of guarded operations: a new INTERNAL_ERROR exception whose
// message is prefix + the caught error's text, with the caught error as cause.
// Call inside a catch block (uses std::current_exception()).
[[noreturn]] void rethrow_wrapped(const std::string& prefix);
VorrelException wrap_error(const std::string& prefix, std::exception_ptr caught);

// The failure and the chain of causes it wraps, one line each ("VorrelException(NAME):
// message", else the builtin's Python name and text), `between` before each cause; at most
// 16 deep, so a cycle of causes ends.
std::string describe_failure(const std::exception_ptr& error, std::string_view between);

// When the failure, or one it wraps, is an allocation that failed (a thread that could not
// start too: support::thread_start_failed): what the run says of it,
// "PATH: out of memory" naming the file being read (`path` when the failure names none).
std::optional<std::string> memory_failure(const std::exception_ptr& error, const std::string& path);

}  // namespace pellam::vorrel
