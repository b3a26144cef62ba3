#pragma once
// Helpers shared by the extension modules' binding code.
#include <pybind11/pybind11.h>

#include <string>

namespace pellam::support::py {
namespace pyb = pybind11;

// The name of obj's type as Python shows it.
inline std::string type_name(const pyb::handle& obj) { return pyb::str(pyb::type::handle_of(obj).attr("__name__")); }

// TypeError "argument 'name' must be <expected>, not <type>", with "func() " in front when a
// function name is given: the one form of every module's argument errors.
[[noreturn]] inline void wrong_type(const char* name, const char* expected, const pyb::handle& obj) {
  throw pyb::type_error(std::string("argument '") + name + "' must be " + expected + ", not " + type_name(obj));
}
[[noreturn]] inline void wrong_type(const char* func, const char* name, const char* expected, const pyb::handle& obj) {
  throw pyb::type_error(std::string(func) + "() argument '" + name + "' must be " + expected + ", not " +
                        type_name(obj));
}

// A text argument, or the TypeError above.
inline std::string text_arg(const pyb::handle& obj, const char* name) {
  if (!pyb::isinstance<pyb::str>(obj)) wrong_type(name, "str", obj);
  return obj.cast<std::string>();
}
inline std::string text_arg(const pyb::handle& obj, const char* func, const char* name) {
  if (!pyb::isinstance<pyb::str>(obj)) wrong_type(func, name, "str", obj);
  return obj.cast<std::string>();
}

// Returns obj converted to T, or raises TypeError naming the parameter.
template <typename T>
T arg(const pyb::handle& obj, const char* param, const char* expected) {
  try {
    return obj.cast<T>();
  } catch (const pyb::cast_error&) {
    std::string got = pyb::str(pyb::type::handle_of(obj).attr("__name__"));
    throw pyb::type_error(std::string("argument '") + param + "' must be " + expected + ", not " + got);
  }
}

// Same as arg(), but None gives fallback.
template <typename T>
T opt_arg(const pyb::handle& obj, const char* param, const char* expected, T fallback) {
  if (obj.is_none()) return fallback;
  return arg<T>(obj, param, expected);
}
}  // namespace pellam::support::py
