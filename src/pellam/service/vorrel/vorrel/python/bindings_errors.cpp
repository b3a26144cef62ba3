/*
 * Gives the core's errors a Python face and turns C++ exceptions into it. bind_errors builds the
 * VorrelError enum from the C++ codes, runs the class source inside the module, then installs a
 * translator. When a VorrelException reaches Python, the translator has to_python_error look up
 * both names in the module and raises the object it builds.
 */
#include "pellam/service/vorrel/vorrel/python/bindings.h"

namespace pellam::vorrel::bindings {

namespace {
// __reduce__ is needed for pickling: the default would call the class with args, which holds the
// message alone, while __init__ needs the code as well.
constexpr const char* ERRORS_SOURCE = R"PY(
class VorrelException(Exception):
    """The core's error: a VorrelError code and a message; its text is the message alone."""

    error_code: "VorrelError"
    message: str

    def __init__(self, error_code: "VorrelError", message: str) -> None:
        if not isinstance(message, str):
            raise TypeError("argument 'message' must be str, not " + type(message).__name__)
        self.error_code = error_code
        self.message = message
        super().__init__(message)

    def __reduce__(self):
        return (type(self), (self.error_code, self.message))

)PY";

// A C++ exception in flight as the Python object it stands for (cause chains included).
py::object to_python_error(const std::exception_ptr& error, int depth = 0) {
  try {
    std::rethrow_exception(error);
  } catch (const VorrelException& e) {
    py::module_ mod = py::module_::import(MODULE_NAME);
    py::object code = mod.attr("VorrelError")(e.code());
    py::object exc = mod.attr("VorrelException")(code, e.message());
    // The cause chain is followed recursively with a limit: the error at depth 0 plus at most 16
    // causes, so 17 objects in all, and deeper causes are dropped.
    if (e.cause() && depth < 16) exc.attr("__cause__") = to_python_error(e.cause(), depth + 1);
    return exc;
  } catch (const py::error_already_set& e) {
    // This must precede the std::exception handler, which would also match it. The original Python
    // exception object is kept instead of being wrapped.
    return e.value();
  } catch (const std::exception& e) {
    return py::module_::import("builtins").attr("RuntimeError")(e.what());
  } catch (...) {
    return py::module_::import("builtins").attr("RuntimeError")("unknown error");
  }
}
}  // namespace

void bind_errors(py::module_& m) {
  std::vector<std::pair<std::string, int>> codes;
  // Both ends are included, and each value between them gets a name from error_name. A code placed
  // outside this range would be absent from the Python enum.
  for (int v = static_cast<int>(VorrelError::UNDEFINED_ERROR); v <= static_cast<int>(VorrelError::MEM_LIMIT_EXCEEDED);
       ++v)
    codes.emplace_back(std::string(error_name(static_cast<VorrelError>(v))), v);
  support::py::make_enum(m, "VorrelError", "int", codes);
  py::exec(ERRORS_SOURCE, m.attr("__dict__"));
  support::py::translate_errors_everywhere(support::py::raise_with<VorrelException>([](const VorrelException& e) {
    (void)e;  // still being handled: current_exception() keeps its dynamic type and cause chain
    py::object exc = to_python_error(std::current_exception());
    // The object is already a complete instance, cause included, so it is set under its own type
    // rather than built anew from a message.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  }));
}

}  // namespace pellam::vorrel::bindings
