// Python module pellam.service.vorrel.corlath.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/corlath/corlath.h"
#include "pellam/service/vorrel/support/pylogging.h"

namespace py = pybind11;
using namespace pellam::corlath;

namespace {

using pellam::support::py::path_arg;
using pellam::support::py::text_arg;
using pellam::support::py::wrong_type;

}  // namespace

PYBIND11_MODULE(corlath, m) {
  m.doc() = "Trace bundle validator: row sanity rules and the AArch64 execution replay of a trace bundle.";
  pellam::support::py::translate_errors(pellam::support::py::raise_as<RuntimeError>{PyExc_RuntimeError});

  m.attr("SUPPORTED_ARCHITECTURES") = SUPPORTED_ARCHITECTURES;
  m.attr("SUPPORTED_ARCHITECTURES_INSN_SIZE") = SUPPORTED_ARCHITECTURES_INSN_SIZE;
  m.attr("CONTEXT_START") = std::string(CONTEXT_START);
  m.attr("CONTEXT_END") = std::string(CONTEXT_END);
  m.attr("TEST_NUM_CTXS") = TEST_NUM_CTXS;
  m.attr("MAX_RANGE_INSTRUCTIONS") = MAX_RANGE_INSTRUCTIONS;

  py::class_<Options>(m, "Options", "The options record the program parses; validate() reads it.")
      .def_readwrite("bundle", &Options::bundle)
      .def_readwrite("run_execution_validator", &Options::run_execution_validator)
      .def_readwrite("shrink_trace", &Options::shrink_trace);
  m.def("args", &args, py::return_value_policy::reference, "The process-wide options record.");

  m.def(
      "get_bundle_data",
      [](py::handle bundle) {
        auto d = get_bundle_data(path_arg(bundle, "bundle"));
        py::dict elfs;
        for (const auto& [path, pic] : d.elfs) elfs[py::str(path)] = pic;
        return py::make_tuple(d.trace, elfs, d.arch);
      },
      py::arg("bundle"), "(trace path, {ELF path: is position-independent}, architecture) of a bundle.");
  m.def(
      "validate",
      [](py::handle bundle, py::object logger_obj) {
        std::string b = path_arg(bundle, "bundle");
        auto log = logger_obj.is_none() ? pellam::support::get_logger("corlath")
                                        : pellam::support::py::forwarding_logger(logger_obj);
        py::gil_scoped_release unlocked;
        return validate(b, log);
      },
      py::arg("bundle"), py::arg("logger_obj") = py::none(), "Validates a bundle; True when it passed.");
  m.def(
      "shrink_trace_data",
      [](py::handle trace) -> py::object {
        auto p = shrink_trace_data(path_arg(trace, "trace"));
        return p ? py::object(py::str(*p)) : py::object(py::none());
      },
      py::arg("trace"), "Writes test_<name> with the rows of contexts 0 and 1; its path, or None.");
  m.def("silence_loggers", &silence_loggers,
        "Quiets the loggers of the CFG and loader libraries (fatal records only).");

  py::class_<TraceDataValidator>(m, "TraceDataValidator", "Checks a trace file's rows against the ELF files it ran.")
      .def(py::init([](py::handle file, py::dict elfs, bool run_execution_validator, py::handle arch) {
             TraceDataValidator::Elfs e;
             for (auto [k, v] : elfs) e.emplace_back(path_arg(k, "elfs"), PyObject_IsTrue(v.ptr()) == 1);
             return std::make_unique<TraceDataValidator>(path_arg(file, "file"), std::move(e), run_execution_validator,
                                                         text_arg(arch, "arch"));
           }),
           py::arg("file"), py::arg("elfs"), py::arg("run_execution_validator"), py::arg("arch"))
      .def_static(
          "is_trace_file", [](py::handle trace) { return TraceDataValidator::is_trace_file(path_arg(trace, "trace")); },
          py::arg("trace"), "Whether the file is a trace file.")
      .def(
          "get_addrs_in_range",
          [](const TraceDataValidator& v, const std::string& from_addrs, const std::string& to_addrs) {
            auto r = v.get_addrs_in_range(from_addrs, to_addrs);
            if (!r) throw py::value_error("invalid address range: " + from_addrs + ", " + to_addrs);
            return *r;
          },
          py::arg("from_addrs"), py::arg("to_addrs"), "Every instruction address of a row's address ranges.")
      .def(
          "validate",
          [](TraceDataValidator& v) {
            py::gil_scoped_release unlocked;
            return v.validate();
          },
          "Validates every row of the trace; True when all passed.");

  py::class_<ExecutionValidator>(m, "ExecutionValidator", "Replays traced paths through one ELF's code.")
      .def(py::init([](py::handle elf, py::handle is_elf_pic, py::handle arch) {
             return std::make_unique<ExecutionValidator>(path_arg(elf, "elf"), PyObject_IsTrue(is_elf_pic.ptr()) == 1,
                                                         text_arg(arch, "arch"));
           }),
           py::arg("elf"), py::arg("is_elf_pic"), py::arg("arch"))
      .def_property_readonly("elf", &ExecutionValidator::elf)
      .def_property_readonly("arch", &ExecutionValidator::arch)
      .def("insn_data", &ExecutionValidator::insn_data, py::arg("trace_addr"),
           "(is_return, is_indirect_call) of the block that starts at the address.")
      .def(
          "validate",
          [](ExecutionValidator& v, py::handle path_id, py::handle trace_addrs) {
            std::string p = text_arg(path_id, "path_id");
            if (!py::isinstance<py::list>(trace_addrs)) wrong_type("trace_addrs", "list", trace_addrs);
            auto addrs = trace_addrs.cast<std::vector<uint64_t>>();
            py::gil_scoped_release unlocked;
            return v.validate(p, addrs);
          },
          py::arg("path_id"), py::arg("trace_addrs"), "Replays one path; True when it follows the program.");

  m.def(
      "run",
      [](const std::vector<std::string>& argv) {
        py::gil_scoped_release unlocked;
        return run(argv);
      },
      py::arg("argv"), "The TraceDataValidator program on argv (without the program name); its exit status.");
  pellam::support::py::finish_module(m);
}
