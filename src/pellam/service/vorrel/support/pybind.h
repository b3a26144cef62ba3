#pragma once
// Helpers shared by the extension modules' binding code.
#include <pybind11/pybind11.h>

#include <string>

namespace pellam::support::py {
namespace pyb = pybind11;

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
