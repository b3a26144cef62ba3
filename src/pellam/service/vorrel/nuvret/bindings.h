#pragma once
// The nuvret module's bindings, one bind_<concern>() per file, called from bindings.cpp.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "pellam/service/vorrel/nuvret/nuvret.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::nuvret::bindings {
namespace py = pybind11;

using support::py::truth;
using support::py::type_name;
using support::py::wrong_type;
using tolvary::InstructionType;

// Exactly a str (no subclass, no bytes, no None).
std::string text_arg(const py::handle& obj, const char* param);
double float_arg(const py::handle& obj);
std::vector<std::string> text_list_arg(const py::handle& obj, const char* param);
// A str subclass (the core's Architecture members) as the plain text it stands for.
py::object plain_text(const py::object& value);

// EdgeType members of the module's Python enum.
py::object edge_type_to_py(EdgeType t);
EdgeType edge_type_from_py(const py::handle& obj);

// A pandas DataFrame as a table of text cells; a number in an address or instruction column is
// a TypeError.
BlockTable table_from_frame(const py::handle& frame, const char* param);
// Leaves the prepared columns in the caller's frame, as the preparation does in place.
void write_back(const py::handle& frame, const PreparedTable& prepared);
py::dict to_dict(SymbolMap graphs);

void bind_graph(py::module_& m);   // BlockEdge, StartNode, Symbol
void bind_blocks(py::module_& m);  // the block-table preparation and the graph builders

}  // namespace pellam::nuvret::bindings
