// Python module pellam.service.vorrel.nuvret: per-function block graphs.
#include "pellam/service/vorrel/nuvret/bindings.h"

#include <pybind11/stl.h>

#include <cmath>

namespace pellam::nuvret::bindings {

namespace {
// The module's enumeration class (Python enum.Enum, so that values may be texts).
py::handle g_edge_type;
}  // namespace

// The exact type is asked for, so an instance of a str subclass is refused as well.
std::string text_arg(const py::handle& obj, const char* param) {
  if (!PyUnicode_CheckExact(obj.ptr())) wrong_type(param, "str", obj);
  return obj.cast<std::string>();
}

double float_arg(const py::handle& obj) {
  double v = PyFloat_AsDouble(obj.ptr());
  // -1.0 is both a valid value and the C API's error return; only a pending Python error tells
  // them apart.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

// A wrong item is reported under the name of the whole parameter, as the items have none of their
// own.
std::vector<std::string> text_list_arg(const py::handle& obj, const char* param) {
  if (!PyList_Check(obj.ptr())) wrong_type(param, "list", obj);
  std::vector<std::string> out;
  for (auto item : obj) out.push_back(text_arg(item, param));
  return out;
}

// The member is looked up by name, so edge_type_name must give the names registered at module
// start, and the class must already be set.
py::object edge_type_to_py(EdgeType t) { return g_edge_type.attr(std::string(edge_type_name(t)).c_str()); }

// Members are compared by identity: the text "inner" is refused although it is the value of INNER.
EdgeType edge_type_from_py(const py::handle& obj) {
  if (obj.is(g_edge_type.attr("INNER"))) return EdgeType::INNER;
  if (obj.is(g_edge_type.attr("OUTER"))) return EdgeType::OUTER;
  wrong_type("edge_type", "EdgeType", obj);
}

namespace {

// A frame cell: missing for None, NaN and pandas' NA values; other values as their text.
Cell cell_from_py(const py::handle& v, const py::handle& isna) {
  if (v.is_none()) return std::nullopt;
  if (PyUnicode_Check(v.ptr())) return v.cast<std::string>();
  if (PyFloat_Check(v.ptr())) {
    double d = PyFloat_AsDouble(v.ptr());
    if (std::isnan(d)) return std::nullopt;
    return py::str(v).cast<std::string>();
  }
  // Integers cannot be missing, so they are spared the call into pandas.
  if (!PyLong_Check(v.ptr()) && truth(isna(v))) return std::nullopt;
  return py::str(v).cast<std::string>();
}

py::object pandas() { return py::module_::import("pandas"); }

}  // namespace

// Cells are read column by column but stored by row, because the table takes whole rows.
BlockTable table_from_frame(const py::handle& frame, const char* param) {
  auto pd = pandas();
  if (!py::isinstance(frame, pd.attr("DataFrame"))) wrong_type(param, "DataFrame", frame);
  py::list columns = frame.attr("columns").attr("tolist")();
  std::vector<std::string> names;
  for (auto c : columns) names.push_back(py::str(c).cast<std::string>());
  BlockTable table(names);
  const size_t rows = py::len(frame);
  std::vector<std::vector<Cell>> cells(rows, std::vector<Cell>(names.size()));
  py::object iloc = frame.attr("iloc");
  py::object isna = pd.attr("isna");
  for (size_t c = 0; c < names.size(); ++c) {
    // Selecting by position rather than by name keeps columns apart even when two share a name;
    // tolist() turns the column into Python values, which the type checks in cell_from_py rely on.
    py::list values = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)].attr("tolist")();
    // Addresses and instruction texts are read as text only; a number there is refused.
    const bool text_only = names[c] == "r.from_addr" || names[c] == "r.to_addr" || names[c] == "r.asm";
    for (size_t r = 0; r < rows; ++r) {
      cells[r][c] = cell_from_py(values[r], isna);
      // The cell is text by now whatever it came from, so the original value is checked: an
      // integer 4096 in r.asm has become "4096" and still raises. Missing cells pass.
      if (text_only && cells[r][c] && !PyUnicode_Check(values[r].ptr()))
        throw TypeError("column " + names[c] + " holds " + type_name(values[r]) + " " + *cells[r][c] +
                        " where a text belongs");
    }
  }
  for (auto& row : cells) table.add_row(std::move(row));
  return table;
}

// Changes the caller's frame in place. The rows must match the frame's in number and order, since
// the lists are assigned by position. All four lists are filled before the first column is set, so
// a failing conversion leaves the frame as it was.
void write_back(const py::handle& frame, const PreparedTable& prepared) {
  py::list from, to, last, ids;
  py::object builtin_int = py::module_::import("builtins").attr("int");
  for (const auto& row : prepared.rows) {
    // The address travels as hexadecimal text into Python's int, which has no width limit.
    from.append(builtin_int(format_address(row.from_addr_int), 16));
    to.append(builtin_int(format_address(row.to_addr_int), 16));
    last.append(py::cast(row.last_instruction));
    ids.append(py::str(row.block_ids));
  }
  frame.attr("__setitem__")("r.from_addr_int", from);
  frame.attr("__setitem__")("r.to_addr_int", to);
  frame.attr("__setitem__")("last_instruction", last);
  frame.attr("__setitem__")("db.block_ids", ids);
}

// Takes the map by value so that each symbol can be moved into its Python object; the dict keeps
// the map's iteration order.
py::dict to_dict(SymbolMap graphs) {
  py::dict out;
  for (auto& [key, symbol] : graphs) out[py::str(key)] = py::cast(std::move(symbol));
  return out;
}

// Exact str objects and values that are not str come back unchanged; an instance of a str subclass
// is replaced by the result of its str().
py::object plain_text(const py::object& value) {
  if (!py::isinstance<py::str>(value) || PyUnicode_CheckExact(value.ptr())) return value;
  // PyObject_Str returns a new reference, which is taken over here without another increment; null
  // means a Python error is pending.
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
  if (!text) throw py::error_already_set();
  return text;
}

}  // namespace pellam::nuvret::bindings

namespace py = pybind11;
using namespace pellam::nuvret;

PYBIND11_MODULE(nuvret, m) {
  m.doc() = "Per-function control-flow graphs from the blocks file, weighted by predicted cycles.";
  py::module_::import("pellam.service.vorrel.tolvary");  // InstructionType cells of prepared frames

  auto enum_cls = py::module_::import("enum").attr("Enum");
  py::list edge_members;
  edge_members.append(py::make_tuple("INNER", "inner"));
  edge_members.append(py::make_tuple("OUTER", "outer"));
  // The module name is passed explicitly because pickling a member needs to find its class by
  // module and name.
  py::object edge_type = enum_cls("EdgeType", edge_members, py::arg("module") = m.attr("__name__"));
  m.attr("EdgeType") = edge_type;
  // The global is a bare handle that owns nothing; the extra reference keeps the class alive even
  // if the module attribute is replaced.
  bindings::g_edge_type = edge_type.inc_ref();
  py::list feature_members;
  feature_members.append(py::make_tuple("WITH_CHIDLREN", 0));
  feature_members.append(py::make_tuple("WITHOUT_CHILDREN", 1));
  feature_members.append(py::make_tuple("BOTTLENECK", 2));
  feature_members.append(py::make_tuple("FLAME_GRAPH", 3));
  m.attr("FeatureType") = enum_cls("FeatureType", feature_members, py::arg("module") = m.attr("__name__"));
  bindings::bind_graph(m);
  bindings::bind_blocks(m);
  pellam::support::py::finish_module(m);
}
