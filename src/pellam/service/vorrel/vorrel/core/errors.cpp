/*
 * Builds the text of failures and follows the causes they wrap. An exception_ptr cannot be
 * inspected directly, so the functions that read one rethrow it and let the handlers sort out its
 * type; VorrelException is caught before std::exception because it derives from it. wrap_error
 * adds one link to a chain, and describe_failure and memory_failure walk the chain from the
 * outermost failure inwards.
 */
#include "pellam/service/vorrel/vorrel/core/errors.h"

#include "pellam/service/vorrel/support/logging_text.h"
#include "pellam/service/vorrel/support/text_input.h"

namespace pellam::vorrel {

std::string_view error_name(VorrelError code) {
  switch (code) {
    case VorrelError::UNDEFINED_ERROR:
      return "UNDEFINED_ERROR";
    case VorrelError::INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    case VorrelError::BAD_INPUT_ERROR:
      return "BAD_INPUT_ERROR";
    case VorrelError::UNSUPPORTED_FEATURE_ERROR:
      return "UNSUPPORTED_FEATURE_ERROR";
    case VorrelError::IO_ERROR_ON_OUTPUT_FILE:
      return "IO_ERROR_ON_OUTPUT_FILE";
    case VorrelError::ELF_STRIPPED:
      return "ELF_STRIPPED";
    case VorrelError::MEM_LIMIT_EXCEEDED:
      return "MEM_LIMIT_EXCEEDED";
  }
  return "";
}

// The base copies message before message_ takes it by move, so both receive the full text.
VorrelException::VorrelException(VorrelError error_code, std::string message, std::exception_ptr cause)
    : std::runtime_error(message), error_code_(error_code), message_(std::move(message)), cause_(std::move(cause)) {}

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const VorrelException& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Prefixes pile up on repeated wrapping: "x" wrapped with "a: " and then "b: " reads "b: a: x".
// The code becomes INTERNAL_ERROR whatever was caught; an earlier code stays reachable through
// cause().
VorrelException wrap_error(const std::string& prefix, std::exception_ptr caught) {
  return VorrelException(VorrelError::INTERNAL_ERROR, prefix + exception_text(caught), caught);
}

void rethrow_wrapped(const std::string& prefix) { throw wrap_error(prefix, std::current_exception()); }

std::string describe_failure(const std::exception_ptr& error, std::string_view between) {
  std::string out;
  std::exception_ptr current = error;
  for (int depth = 0; current && depth < 16; ++depth) {
    std::exception_ptr next;
    std::string line;
    try {
      std::rethrow_exception(current);
    } catch (const VorrelException& e) {
      line = "VorrelException(" + std::string(error_name(e.error_code())) + "): " + e.message();
      next = e.cause();
    } catch (const std::exception& e) {
      line = support::python_error_name(e) + ": " + e.what();
    } catch (...) {
      line = "unknown error";
    }
    if (!out.empty()) out += between;
    out += line;
    // next is still null unless a VorrelException with a cause was caught, so any other kind ends
    // the walk.
    current = next;
  }
  return out;
}

std::optional<std::string> memory_failure(const std::exception_ptr& error, const std::string& path) {
  std::exception_ptr current = error;
  for (int depth = 0; current && depth < 16; ++depth) {
    try {
      std::rethrow_exception(current);
    } catch (const support::OutOfMemory& e) {
      return e.message;
    } catch (const std::bad_alloc&) {
      // bad_alloc carries no file name, so the caller's path is used.
      return support::OutOfMemory(path).message;
    } catch (const VorrelException& e) {
      // The exception being handled stays alive until this handler ends, so current can be
      // overwritten while e is in use.
      current = e.cause();
    } catch (const std::exception& e) {
      if (support::thread_start_failed(e)) return support::OutOfMemory(path).message;
      return std::nullopt;
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace pellam::vorrel
