#pragma once
// A module's command line as Python code sees one: parse_args() reads sys.argv and gives an
// argparse.Namespace with the parser's destination names; help and usage errors print and
// raise SystemExit, as argparse does; main() runs the program on sys.argv.
//
//   py::def_parse_args(m, [](const auto& a) { return make_parser()->parse_args(a); });
//   py::def_run(m, [](const auto& a) { return run(a); }, "The program on argv; its exit status.");
//   py::def_run(m, [](const auto& a) { return run(a); }, "...", py::RunArgv::required);
//   m.def("main", [] { py::program_main([](auto& a) { return make_parser()->parse_args(a); },
//                                       [](auto& a) { return run(a); }); });
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "pellam/service/vorrel/support/argparse.h"

namespace pellam::support::py {
namespace pyb = pybind11;

// The arguments after the program name in sys.argv.
inline std::vector<std::string> program_args() {
  pyb::list argv = pyb::module_::import("sys").attr("argv");
  std::vector<std::string> out;
  for (size_t i = 1; i < argv.size(); ++i) out.push_back(pyb::str(argv[i]).cast<std::string>());
  return out;
}

inline pyb::object to_python(const Value& v) {
  if (v.is_none()) return pyb::none();
  if (v.is_bool()) return pyb::bool_(v.as_bool());
  if (v.is_int()) return pyb::int_(v.as_int());
  if (v.is_float()) return pyb::float_(v.as_float());
  if (v.is_str()) return pyb::str(v.as_str());
  pyb::list out;
  for (const Value& item : v.as_list()) out.append(to_python(item));
  return out;
}

inline pyb::object to_namespace(const Namespace& ns) {
  pyb::object out = pyb::module_::import("argparse").attr("Namespace")();
  for (const auto& [dest, value] : ns.values()) pyb::setattr(out, dest.c_str(), to_python(value));
  return out;
}

// The other way: parsed options a Python caller hands back (an argparse.Namespace or any
// object whose attributes are the destinations).
inline Value from_python(const pyb::handle& v) {
  if (v.is_none()) return Value();
  if (pyb::isinstance<pyb::bool_>(v)) return Value(v.cast<bool>());
  if (pyb::isinstance<pyb::int_>(v)) return Value(v.cast<long long>());
  if (pyb::isinstance<pyb::float_>(v)) return Value(v.cast<double>());
  if (pyb::isinstance<pyb::list>(v) || pyb::isinstance<pyb::tuple>(v)) {
    Value::List out;
    for (auto item : v) out.push_back(from_python(item));
    return Value(std::move(out));
  }
  return Value(pyb::str(v).cast<std::string>());
}

inline Namespace from_namespace(const pyb::handle& args) {
  Namespace ns;
  pyb::dict fields = pyb::module_::import("builtins").attr("vars")(args);
  for (auto [dest, value] : fields) ns.set(pyb::str(dest).cast<std::string>(), from_python(value));
  return ns;
}

[[noreturn]] inline void raise_system_exit(int status) {
  PyErr_SetObject(PyExc_SystemExit, pyb::int_(status).ptr());
  throw pyb::error_already_set();
}

// Help and usage texts go through sys.stdout and sys.stderr, so that Python's own redirection
// sees them; then SystemExit with the parser's status.
[[noreturn]] inline void raise_parse_exit(const ParseExit& e) {
  pyb::module_ sys = pyb::module_::import("sys");
  if (!e.out.empty()) sys.attr("stdout").attr("write")(e.out), sys.attr("stdout").attr("flush")();
  if (!e.err.empty()) sys.attr("stderr").attr("write")(e.err), sys.attr("stderr").attr("flush")();
  raise_system_exit(e.code);
}

// parse(args) on sys.argv's arguments, as an argparse.Namespace.
template <class F>
pyb::object parse_program_args(F&& parse) {
  std::vector<std::string> args = program_args();
  try {
    return to_namespace(parse(args));
  } catch (const ParseExit& e) {
    raise_parse_exit(e);
  }
}

// Flushes Python's streams before a program writes to the process's own.
inline void flush_python_streams() {
  pyb::module_ sys = pyb::module_::import("sys");
  for (const char* s : {"stdout", "stderr"}) {
    pyb::object stream = sys.attr(s);
    if (!stream.is_none()) stream.attr("flush")();
  }
}

// run(args) on sys.argv's arguments, without the GIL; its exit status.
template <class F>
int run_program(F&& run) {
  std::vector<std::string> args = program_args();
  flush_python_streams();
  pyb::gil_scoped_release unlocked;
  return run(args);
}

// A program's exit status as a Python main() ends: returns on 0, SystemExit otherwise.
inline void exit_unless_ok(int status) {
  if (status != 0) raise_system_exit(status);
}

// main() of a program: help and usage errors end it as argparse ends a Python program, then
// run(args) runs on sys.argv's arguments; SystemExit with its status unless that is 0.
template <class Parse, class Run>
void program_main(Parse&& parse, Run&& run) {
  parse_program_args(std::forward<Parse>(parse));
  exit_unless_ok(run_program(std::forward<Run>(run)));
}

// What the one argument of a module's run() holds, as the module's Python signature gives it.
enum class RunArgv {
  optional,           // run(argv=[]): the arguments after the program name
  required,           // run(argv): the same, with no default
  with_program_name,  // run(argv): sys.argv's form, the program name first; run(args) sees the rest
};

// The module functions parse_args() (over parse(args)) and run(argv) (over run(args), without
// the GIL), as every module with a program offers them.
template <class Parse>
void def_parse_args(pyb::module_& m, Parse parse) {
  m.def(
      "parse_args", [parse] { return parse_program_args(parse); },
      "The options of sys.argv as an argparse.Namespace; help and usage errors raise SystemExit.");
}

template <class Run>
void def_run(pyb::module_& m, Run run, const char* doc, RunArgv form = RunArgv::optional) {
  auto body = [run, form](const std::vector<std::string>& argv) {
    pyb::gil_scoped_release unlocked;
    if (form == RunArgv::with_program_name && !argv.empty())
      return run(std::vector<std::string>(argv.begin() + 1, argv.end()));
    return run(argv);
  };
  if (form == RunArgv::optional)
    m.def("run", body, pyb::arg("argv") = std::vector<std::string>{}, doc);
  else
    m.def("run", body, pyb::arg("argv"), doc);
}

}  // namespace pellam::support::py
