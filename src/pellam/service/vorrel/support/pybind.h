#pragma once
// The binding kit every extension module uses: argument checks, paths, one way to turn C++
// errors into Python ones, long calls that Ctrl-C can stop, and signatures that help() and
// inspect.signature read. Each PYBIND11_MODULE ends with finish_module(m).
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/interrupt.h"
#include "pellam/service/vorrel/support/python_errors.h"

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

// A flag taken by its truth value, as Python's `if obj:` reads it.
inline bool truth(const pyb::handle& obj) {
  int v = PyObject_IsTrue(obj.ptr());
  if (v < 0) throw pyb::error_already_set();
  return v == 1;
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

// A path argument: str or os.PathLike (pathlib.Path), or the TypeError above.
inline std::string path_arg(const pyb::handle& obj, const char* name) {
  if (pyb::isinstance<pyb::str>(obj)) return obj.cast<std::string>();
  if (!pyb::isinstance(obj, pyb::module_::import("os").attr("PathLike"))) wrong_type(name, "str or os.PathLike", obj);
  pyb::object text = pyb::reinterpret_steal<pyb::object>(PyOS_FSPath(obj.ptr()));
  if (!text) throw pyb::error_already_set();
  if (!pyb::isinstance<pyb::str>(text)) wrong_type(name, "str or os.PathLike", obj);
  return text.cast<std::string>();
}

// An architecture name for the block-table tools (trevand, nuvret), which call Cortex-M
// "cortexm": the core's own name for it ("armcortexm", Architecture.ARM_CORTEXM) is taken too.
inline std::string block_tool_architecture(std::string name) { return name == "armcortexm" ? "cortexm" : name; }

// ---- errors ----

// One rule of translate_errors: C++ exceptions of type E (and derived) raise `type` with the
// exception's text, or, made by raise_with, whatever `raise` sets.
template <class E>
struct raise_as {
  PyObject* type = nullptr;
  void (*raise)(const E&) = nullptr;
};
template <class E>
raise_as<E> raise_with(void (*raise)(const E&)) {
  return {nullptr, raise};
}

namespace detail {
inline void raise_current() { throw; }  // not ours: the next translator sees it
template <class E, class... Rest>
void raise_current(const raise_as<E>& rule, const raise_as<Rest>&... rest) {
  try {
    throw;
  } catch (const E& e) {
    if (rule.raise) {
      try {
        rule.raise(e);
      } catch (pyb::error_already_set& err) {
        err.restore();
      }
    } else {
      PyErr_SetString(rule.type, e.what());
    }
  } catch (...) {
    raise_current(rest...);
  }
}
}  // namespace detail

// The module's C++ exceptions as Python ones, the first matching rule winning (so list derived
// types first). Local to the calling module, so modules never override each other.
template <class... E>
void translate_errors(raise_as<E>... rules) {
  // pybind11 takes a plain function: the rules live in one table per list of types.
  static std::tuple<raise_as<E>...> table;
  table = std::make_tuple(rules...);
  pyb::register_local_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (...) {
      std::apply([](const auto&... r) { detail::raise_current(r...); }, table);
    }
  });
}

// The same for an error that other modules' calls let through as well (the core's own error,
// raised inside the modules built on it): registered for every module.
template <class... E>
void translate_errors_everywhere(raise_as<E>... rules) {
  // pybind11 takes a plain function: the rules live in one table per list of types.
  static std::tuple<raise_as<E>...> table;
  table = std::make_tuple(rules...);
  pyb::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      std::rethrow_exception(p);
    } catch (...) {
      std::apply([](const auto&... r) { detail::raise_current(r...); }, table);
    }
  });
}

namespace detail {
inline PyObject* builtin_error(PythonErrorKind kind) {
  switch (kind) {
    case PythonErrorKind::TypeError:
      return PyExc_TypeError;
    case PythonErrorKind::ValueError:
      return PyExc_ValueError;
    case PythonErrorKind::KeyError:
      return PyExc_KeyError;
    case PythonErrorKind::IndexError:
      return PyExc_IndexError;
    case PythonErrorKind::AttributeError:
      return PyExc_AttributeError;
    case PythonErrorKind::FileNotFoundError:
      return PyExc_FileNotFoundError;
    case PythonErrorKind::UnicodeDecodeError:
      return PyExc_UnicodeDecodeError;
    case PythonErrorKind::RuntimeError:
      break;
  }
  return PyExc_RuntimeError;
}

inline void raise_python_error(const PythonError& e) {
  if (const auto* decode = dynamic_cast<const UnicodeDecodeError*>(&e)) {
    // Python's UnicodeDecodeError takes the bytes and the fault's place, not a message.
    PyObject* err =
        PyUnicodeDecodeError_Create("utf-8", decode->data.data(), static_cast<Py_ssize_t>(decode->data.size()),
                                    static_cast<Py_ssize_t>(decode->position),
                                    static_cast<Py_ssize_t>(decode->position + 1), decode->reason.c_str());
    if (err) {
      PyErr_SetObject(PyExc_UnicodeDecodeError, err);
      Py_DECREF(err);
    }
    return;
  }
  PyErr_SetString(builtin_error(e.kind()), e.what());
}
}  // namespace detail

// Raises the Python-named failures (support/python_errors.h) as their builtins, for the calls
// of every module: a module's own rules, being local, come first. Registered once per process.
inline void translate_python_errors() {
  static const char* const key = "pellam.support.python_errors";
  if (pyb::get_shared_data(key)) return;
  pyb::set_shared_data(key, const_cast<char*>(key));
  translate_errors_everywhere(raise_with<PythonError>(&detail::raise_python_error));
}

// A Python exception class `name` in module m (base: a builtin exception) raised for E.
template <class E>
void error_class(pyb::module_& m, const char* name, PyObject* base) {
  pyb::register_local_exception<E>(m, name, base);
}

// ---- enums ----

// A Python enum class `name` in module m, made from (name, value) pairs: `mixin` is "str" for
// a text enum (members equal and print as their text) or "int" for an IntEnum. The C++ side
// keeps its own table; the class is built from it so the two cannot drift.
template <class V>
pyb::object make_enum(pyb::module_& m, const char* name, const char* mixin,
                      const std::vector<std::pair<std::string, V>>& members, const char* doc = nullptr) {
  pyb::module_ enum_mod = pyb::module_::import("enum");
  pyb::list items;
  for (const auto& [member, value] : members) items.append(pyb::make_tuple(member, value));
  pyb::object base;
  if (std::string(mixin) == "str") {
    // str.__str__ and __format__ so that f"{x}" and str(x) give the text, not "Cls.NAME".
    pyb::dict ns;
    pyb::exec(R"PY(
import enum
class TextEnum(str, enum.Enum):
    def __str__(self):
        return str.__str__(self)
    def __format__(self, spec):
        return str.__format__(str.__str__(self), spec)
)PY",
              ns);
    base = ns["TextEnum"];
  } else {
    base = enum_mod.attr("IntEnum");
  }
  pyb::object cls = base(name, items, pyb::arg("module") = m.attr("__name__"));
  if (doc) cls.attr("__doc__") = doc;
  m.attr(name) = cls;
  return cls;
}

// ---- long calls ----

// Runs f() with the GIL released. Ctrl-C (any Python signal handler that raises) stops the
// work within a fraction of a second: it unwinds as a failure, so half-written outputs are
// removed, and the handler's exception (KeyboardInterrupt) is raised here. The work runs on a
// thread of its own while the calling thread, where Python runs its signal handlers, only
// watches for a stop: a wait inside the work (for a pool, for a writer thread) never delays it.
template <class F>
auto without_gil(F&& f) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  struct Pending {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    void raise_if_any() {
      if (!type) return;
      PyErr_Restore(type, value, traceback);
      type = value = traceback = nullptr;
      throw pyb::error_already_set();
    }
  } pending;
  auto wants_stop = [&pending]() {
    pyb::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0) return false;
    PyErr_Fetch(&pending.type, &pending.value, &pending.traceback);
    // Told while the GIL is held: Python code that waits for its handler to have run finds
    // the work already asked to stop.
    support::request_interrupt();
    return true;
  };
  try {
    support::InterruptScope scope(wants_stop);
    std::packaged_task<Result()> task(std::forward<F>(f));
    std::future<Result> done = task.get_future();
    {
      pyb::gil_scoped_release release;
      std::thread worker(std::move(task));
      while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) support::interrupt_requested();
      worker.join();
    }
    pending.raise_if_any();
    return done.get();
  } catch (const pyb::error_already_set&) {
    throw;
  } catch (...) {
    pending.raise_if_any();  // the work failed because it was told to stop
    throw;
  }
}

// ---- signatures ----

namespace detail {
// "name(a: int, b: str = 'x') -> None" (pybind11's first doc line) as the text signature
// CPython reads: "name(a, b='x')\n--\n\n". Annotations go (CPython's parser takes none);
// a default that is not a plain literal or name shows as "...". Empty when `doc` is not one.
inline std::string text_signature(const std::string& name, const std::string& first_line) {
  if (first_line.compare(0, name.size() + 1, name + "(") != 0) return "";
  std::vector<std::string> params;
  int depth = 0;
  char quote = 0;
  size_t start = name.size() + 1, i = start;
  for (; i < first_line.size(); ++i) {
    char c = first_line[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}' || c == '>') {
      if (depth == 0 && c == ')') break;
      if (c != '>' || first_line[i - 1] != '-') --depth;
    } else if (c == ',' && depth == 0) {
      params.push_back(first_line.substr(start, i - start));
      start = i + 1;
    }
  }
  if (i >= first_line.size()) return "";
  std::string last = first_line.substr(start, i - start);
  if (last.find_first_not_of(' ') != std::string::npos) params.push_back(last);
  auto plain = [](const std::string& v) {
    if (v.empty()) return false;
    if (v[0] == '\'' || v[0] == '"') return true;  // pybind11 writes repr() of the default
    for (char c : v)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '+')) return false;
    return true;
  };
  std::string out = name + "(";
  for (size_t k = 0; k < params.size(); ++k) {
    std::string p = params[k];
    p.erase(0, p.find_first_not_of(' '));
    std::string pname = p.substr(0, p.find_first_of(":="));
    while (!pname.empty() && pname.back() == ' ') pname.pop_back();
    std::string def;
    if (auto eq = p.find(" = "); eq != std::string::npos) def = p.substr(eq + 3);
    if (k) out += ", ";
    out += pname;
    if (!def.empty() || p.find(" = ") != std::string::npos) out += "=" + (plain(def) ? def : std::string("..."));
  }
  return out + ")\n--\n\n";
}

inline void set_text_signature(PyObject* fn) {
  if (!PyCFunction_Check(fn)) return;
  auto* f = reinterpret_cast<PyCFunctionObject*>(fn);
  const char* doc = f->m_ml->ml_doc;
  if (!doc || std::strstr(doc, "\n--\n\n")) return;
  std::string text(doc);
  auto eol = text.find('\n');
  std::string first = text.substr(0, eol);
  std::string sig = text_signature(f->m_ml->ml_name, first);
  if (sig.empty()) return;  // overloads keep pybind11's own text
  std::string rest = eol == std::string::npos ? "" : text.substr(eol + 1);
  rest.erase(0, rest.find_first_not_of('\n'));
  // The summary line first, then pybind11's annotated form for the types.
  std::string full = sig + rest + (rest.empty() ? "" : "\n\n") + first + "\n";
  char* copy = static_cast<char*>(std::malloc(full.size() + 1));
  if (!copy) return;
  std::memcpy(copy, full.c_str(), full.size() + 1);
  std::free(const_cast<char*>(f->m_ml->ml_doc));  // pybind11 allocated it with strdup
  f->m_ml->ml_doc = copy;
}

inline void sign_class(pyb::handle cls) {
  pyb::dict members = cls.attr("__dict__");
  for (auto item : members) {
    PyObject* v = item.second.ptr();
    if (PyInstanceMethod_Check(v)) {
      set_text_signature(PyInstanceMethod_GET_FUNCTION(v));
    } else if (PyObject_TypeCheck(v, &PyStaticMethod_Type)) {
      set_text_signature(pyb::handle(v).attr("__func__").ptr());
    } else if (PyCFunction_Check(v)) {
      set_text_signature(v);
    }
  }
}
}  // namespace detail

// Gives every function and method of m a signature that help() and inspect.signature show, and
// makes sure the Python-named failures reach Python as their builtins.
inline void finish_module(pyb::module_& m) {
  translate_python_errors();
  std::string name = m.attr("__name__").cast<std::string>();
  pyb::dict members = m.attr("__dict__");
  for (auto item : members) {
    pyb::handle v = item.second;
    if (PyCFunction_Check(v.ptr())) {
      detail::set_text_signature(v.ptr());
    } else if (PyType_Check(v.ptr()) && pyb::hasattr(v, "__module__") &&
               pyb::str(v.attr("__module__")).cast<std::string>() == name) {
      detail::sign_class(v);
    }
  }
}
}  // namespace pellam::support::py
