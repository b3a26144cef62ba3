#include "pellam/service/vorrel/vorrel/python/bindings.h"

namespace pellam::vorrel::bindings {

namespace {
constexpr const char* ERRORS_SOURCE = R"PY(
import enum as _enum

class VorrelError(_enum.IntEnum):
    UNDEFINED_ERROR = 1
    INTERNAL_ERROR = 2
    BAD_INPUT_ERROR = 3
    UNSUPPORTED_FEATURE_ERROR = 4
    IO_ERROR_ON_OUTPUT_FILE = 5
    ELF_STRIPPED = 6
    MEM_LIMIT_EXCEEDED = 7

class VorrelException(Exception):
    """The core's error: a VorrelError code and a message; its text is the message alone."""

    def __init__(self, error_code, message):
        if not isinstance(message, str):
            raise TypeError("argument 'message' must be str, not " + type(message).__name__)
        self.error_code = error_code
        self.message = message
        super().__init__(message)

    def __reduce__(self):
        return (type(self), (self.error_code, self.message))

del _enum
)PY";

// A C++ exception in flight as the Python object it stands for (cause chains included).
py::object to_python_error(const std::exception_ptr& error, int depth = 0) {
  try {
    std::rethrow_exception(error);
  } catch (const VorrelException& e) {
    py::module_ mod = py::module_::import(MODULE_NAME);
    py::object code = mod.attr("VorrelError")(e.code());
    py::object exc = mod.attr("VorrelException")(code, e.message());
    if (e.cause() && depth < 16) exc.attr("__cause__") = to_python_error(e.cause(), depth + 1);
    return exc;
  } catch (const py::error_already_set& e) {
    return e.value();
  } catch (const std::exception& e) {
    return py::module_::import("builtins").attr("RuntimeError")(e.what());
  } catch (...) {
    return py::module_::import("builtins").attr("RuntimeError")("unknown error");
  }
}
}  // namespace

void bind_errors(py::module_& m) {
  py::exec(ERRORS_SOURCE, m.attr("__dict__"));
  py::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (const VorrelException&) {
      py::object exc = to_python_error(p);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
  });
}

}  // namespace pellam::vorrel::bindings
