#pragma once
// Failures that a Python caller sees as the builtin exception of the same name. Every
// deliverable throws these (never a type of its own with a Python name); the binding kit
// raises each as its builtin (support/pybind.h) and the programs' error lines name it the same
// way (python_error_name), both read from the kind, never from a C++ type name.
//
//   throw support::KeyError("'tornel'");      // Python: KeyError: "'tornel'"
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace pellam::support {

enum class PythonErrorKind {
  TypeError,
  ValueError,
  KeyError,
  IndexError,
  AttributeError,
  RuntimeError,
  FileNotFoundError,
  UnicodeDecodeError,
};

// The builtin exception's name: "TypeError" for PythonErrorKind::TypeError.
constexpr const char* python_name(PythonErrorKind kind) {
  switch (kind) {
    case PythonErrorKind::TypeError:
      return "TypeError";
    case PythonErrorKind::ValueError:
      return "ValueError";
    case PythonErrorKind::KeyError:
      return "KeyError";
    case PythonErrorKind::IndexError:
      return "IndexError";
    case PythonErrorKind::AttributeError:
      return "AttributeError";
    case PythonErrorKind::RuntimeError:
      return "RuntimeError";
    case PythonErrorKind::FileNotFoundError:
      return "FileNotFoundError";
    case PythonErrorKind::UnicodeDecodeError:
      return "UnicodeDecodeError";
  }
  return "RuntimeError";
}

class PythonError : public std::runtime_error {
 public:
  PythonError(PythonErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  PythonErrorKind kind() const noexcept { return kind_; }

 private:
  PythonErrorKind kind_;
};

template <PythonErrorKind K>
struct PythonErrorOf : PythonError {
  explicit PythonErrorOf(const std::string& what) : PythonError(K, what) {}
};

using TypeError = PythonErrorOf<PythonErrorKind::TypeError>;
using ValueError = PythonErrorOf<PythonErrorKind::ValueError>;
using KeyError = PythonErrorOf<PythonErrorKind::KeyError>;
using IndexError = PythonErrorOf<PythonErrorKind::IndexError>;
using AttributeError = PythonErrorOf<PythonErrorKind::AttributeError>;
using RuntimeError = PythonErrorOf<PythonErrorKind::RuntimeError>;
using FileNotFoundError = PythonErrorOf<PythonErrorKind::FileNotFoundError>;

// Text that is not valid UTF-8: the bytes around the fault, its position in them and why, which
// Python's UnicodeDecodeError carries.
struct UnicodeDecodeError : PythonError {
  UnicodeDecodeError(const std::string& what, std::string data_, size_t position_, std::string reason_)
      : PythonError(PythonErrorKind::UnicodeDecodeError, what),
        data(std::move(data_)),
        position(position_),
        reason(std::move(reason_)) {}
  std::string data;
  size_t position;
  std::string reason;
};

}  // namespace pellam::support
