#pragma once
// The sorvil module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "pellam/service/vorrel/sorvil/sorvil.h"

namespace pellam::sorvil::bindings {
namespace py = pybind11;

Logger wrap_logger(const py::object& obj);

// The Python logger is the module logger for one call only: it must not outlive the call.
struct ModuleLoggerScope {
  explicit ModuleLoggerScope(Logger l) { set_logger(std::move(l)); }
  ~ModuleLoggerScope() { set_logger(nullptr); }
};

// Arguments, each a TypeError naming func and the parameter when of the wrong kind.
std::string path_arg(const py::handle& h, const char* func, const char* name);  // str or os.PathLike
std::vector<std::string> path_list_arg(const py::handle& h, const char* func, const char* name);
Int int_arg(const py::handle& h, const char* func, const char* name);
ProcessTable table_arg(const py::handle& h, const char* func);  // dict of pid -> ProcData
std::vector<AddressRange> ranges_arg(const py::handle& h, const char* func, const char* name, bool tuples_only);

py::object to_py(Int v);
py::list ranges_out(const std::vector<AddressRange>& r);
py::object result_out(const ProcessResult& r, py::object cls);  // an instance of cls (ProcessResult)

void bind_records(py::module_& m);  // TaskEntry, PMapEntry, MappingEntry, RecordEntry, ProcData, ProcessResult
void bind_ranges(py::module_& m);   // the tasks, pmap and mappings readers and the address ranges
void bind_dumps(py::module_& m);    // missing_elfs, the dump writers, parse_mmaps, process, run

}  // namespace pellam::sorvil::bindings
