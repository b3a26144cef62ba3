#pragma once
// The pettrice module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "pellam/service/vorrel/pettrice/pettrice.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::pettrice::bindings {
namespace py = pybind11;

// Exactly a str (no subclass, no bytes, no None).
std::string text_arg(const py::handle& obj, const char* param);

template <class T>
const T& record_arg(const py::handle& obj, const char* param, const char* type) {
  if (!py::isinstance<T>(obj)) support::py::wrong_type(param, type, obj);
  return obj.cast<const T&>();
}

py::object json_to_py(const nlohmann::ordered_json& j);
py::dict graph_to_py(const GraphRecord& g);  // attributes, nodes, edges and subgraphs as dicts

inline std::string repr_text(const std::string& s) { return py::repr(py::str(s)); }
template <class T>
std::string repr_list(const std::vector<T>& items) {
  return py::repr(py::cast(items));
}

void bind_records(py::module_& m);   // CudaPtx, CudaCubinSymbol, CudaCubin, CudaFatbin, CudaFatbinAnalyses
void bind_analyser(py::module_& m);  // CudaAnalyser
void bind_program(py::module_& m);   // write_fatbin_report, run_cuda_analyser, identify_fatbins, run

}  // namespace pellam::pettrice::bindings
