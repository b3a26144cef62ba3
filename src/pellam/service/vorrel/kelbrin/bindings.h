#pragma once
// The kelbrin module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <vector>

#include "pellam/service/vorrel/kelbrin/kelbrin.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::kelbrin::bindings {
namespace py = pybind11;

using support::py::path_arg;
using support::py::text_arg;
using support::py::wrong_type;

// Link name -> artifact name: a dict of str keys and str or None values (None links are dropped).
std::map<std::string, std::string> link_table_arg(const py::handle& obj, const char* param);

template <class T>
T& record_arg(const py::handle& obj, const char* param, const char* type) {
  if (!py::isinstance<T>(obj)) wrong_type(param, type, obj);
  return obj.cast<T&>();
}

py::dict imports_to_py(const InsertionOrderedMap<std::string>& imports);
InsertionOrderedMap<std::string> imports_from_py(const py::handle& obj);

// The Python record table as a C++ one (copies), with the Python records for write-back.
struct TableArg {
  RecordTable table;
  std::vector<py::object> records;
};
TableArg table_arg(const py::handle& obj);
void write_back(TableArg& t);  // the resolved needed_libs and imports into the Python records

void bind_records(py::module_& m);  // ElfFileInfo, ElfsInfo, KelbrinData
void bind_steps(py::module_& m);    // the resolution steps, the whole run and the program

}  // namespace pellam::kelbrin::bindings
