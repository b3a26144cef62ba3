// Python module pellam.service.vorrel.nuvret: per-function block graphs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/nuvret/nuvret.h"

namespace py = pybind11;
using namespace pellam::nuvret;
using pellam::tolvary::InstructionType;

namespace {

// The module's enumeration classes (Python enum.Enum, so that values may be texts).
py::handle g_edge_type;

std::string type_name(const py::handle& obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

[[noreturn]] void wrong_type(const char* param, const char* expected, const py::handle& obj) {
  throw py::type_error(std::string("argument '") + param + "' must be " + expected + ", not " + type_name(obj));
}

// Exactly a str (no subclass, no bytes, no None).
std::string text_arg(const py::handle& obj, const char* param) {
  if (!PyUnicode_CheckExact(obj.ptr())) wrong_type(param, "str", obj);
  return obj.cast<std::string>();
}

double float_arg(const py::handle& obj) {
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

bool truth(const py::handle& obj) {
  int v = PyObject_IsTrue(obj.ptr());
  if (v < 0) throw py::error_already_set();
  return v != 0;
}

std::vector<std::string> text_list_arg(const py::handle& obj, const char* param) {
  if (!PyList_Check(obj.ptr())) wrong_type(param, "list", obj);
  std::vector<std::string> out;
  for (auto item : obj) out.push_back(text_arg(item, param));
  return out;
}

py::object edge_type_to_py(EdgeType t) { return g_edge_type.attr(std::string(edge_type_name(t)).c_str()); }

EdgeType edge_type_from_py(const py::handle& obj) {
  if (obj.is(g_edge_type.attr("INNER"))) return EdgeType::INNER;
  if (obj.is(g_edge_type.attr("OUTER"))) return EdgeType::OUTER;
  wrong_type("edge_type", "EdgeType", obj);
}

// A frame cell: missing for None, NaN and pandas' NA values; other values as their text.
Cell cell_from_py(const py::handle& v, const py::handle& isna) {
  if (v.is_none()) return std::nullopt;
  if (PyUnicode_Check(v.ptr())) return v.cast<std::string>();
  if (PyFloat_Check(v.ptr())) {
    double d = PyFloat_AsDouble(v.ptr());
    if (std::isnan(d)) return std::nullopt;
    return py::str(v).cast<std::string>();
  }
  if (!PyLong_Check(v.ptr()) && truth(isna(v))) return std::nullopt;
  return py::str(v).cast<std::string>();
}

py::object pandas() { return py::module_::import("pandas"); }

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
    py::list values = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), c)].attr("tolist")();
    // Addresses and instruction texts are read as text only; a number there is refused.
    const bool text_only = names[c] == "r.from_addr" || names[c] == "r.to_addr" || names[c] == "r.asm";
    for (size_t r = 0; r < rows; ++r) {
      cells[r][c] = cell_from_py(values[r], isna);
      if (text_only && cells[r][c] && !PyUnicode_Check(values[r].ptr()))
        throw TypeError("column " + names[c] + " holds " + type_name(values[r]) + " " + *cells[r][c] +
                        " where a text belongs");
    }
  }
  for (auto& row : cells) table.add_row(std::move(row));
  return table;
}

// Leaves the prepared columns in the caller's frame, as the preparation does in place.
void write_back(const py::handle& frame, const PreparedTable& prepared) {
  py::list from, to, last, ids;
  py::object builtin_int = py::module_::import("builtins").attr("int");
  for (const auto& row : prepared.rows) {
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

py::dict to_dict(SymbolMap graphs) {
  py::dict out;
  for (auto& [key, symbol] : graphs) out[py::str(key)] = py::cast(std::move(symbol));
  return out;
}

}  // namespace

// A str subclass (the core's Architecture members) as the plain text it stands for.
static py::object plain_text(const py::object& value) {
  if (!py::isinstance<py::str>(value) || PyUnicode_CheckExact(value.ptr())) return value;
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
  if (!text) throw py::error_already_set();
  return text;
}

PYBIND11_MODULE(nuvret, m) {
  m.doc() = "Per-function control-flow graphs from the blocks file, weighted by predicted cycles.";
  py::module_::import("pellam.service.vorrel.tolvary");  // InstructionType cells of prepared frames

  auto enum_cls = py::module_::import("enum").attr("Enum");
  py::list edge_members;
  edge_members.append(py::make_tuple("INNER", "inner"));
  edge_members.append(py::make_tuple("OUTER", "outer"));
  py::object edge_type = enum_cls("EdgeType", edge_members, py::arg("module") = m.attr("__name__"));
  m.attr("EdgeType") = edge_type;
  g_edge_type = edge_type.inc_ref();
  py::list feature_members;
  feature_members.append(py::make_tuple("WITH_CHIDLREN", 0));
  feature_members.append(py::make_tuple("WITHOUT_CHILDREN", 1));
  feature_members.append(py::make_tuple("BOTTLENECK", 2));
  feature_members.append(py::make_tuple("FLAME_GRAPH", 3));
  m.attr("FeatureType") = enum_cls("FeatureType", feature_members, py::arg("module") = m.attr("__name__"));

  py::class_<BlockEdge>(m, "BlockEdge", "One edge of a function graph, with its predicted cycle cost.")
      .def(py::init([](const py::object& from_block_id, const py::object& to_block_id, const py::object& weight,
                       const py::object& weight_std, const py::object& edge_type, const py::object& asm_text,
                       const py::object& is_noreturn) {
             BlockEdge e;
             e.from_block_id = text_arg(from_block_id, "from_block_id");
             e.to_block_id = text_arg(to_block_id, "to_block_id");
             e.weight = float_arg(weight);
             e.weight_std = float_arg(weight_std);
             e.edge_type = edge_type_from_py(edge_type);
             e.asm_text = text_arg(asm_text, "asm");
             e.is_noreturn = truth(is_noreturn);
             return e;
           }),
           py::arg("from_block_id"), py::arg("to_block_id"), py::arg("weight"), py::arg("weight_std"),
           py::arg("edge_type"), py::arg("asm"), py::arg("is_noreturn") = false)
      .def_readonly("from_block_id", &BlockEdge::from_block_id)
      .def_readonly("to_block_id", &BlockEdge::to_block_id)
      .def_readonly("weight", &BlockEdge::weight)
      .def_readonly("weight_std", &BlockEdge::weight_std)
      .def_property_readonly("edge_type", [](const BlockEdge& e) { return edge_type_to_py(e.edge_type); })
      .def_readonly("asm", &BlockEdge::asm_text)
      .def_readonly("is_noreturn", &BlockEdge::is_noreturn)
      .def("__repr__", &BlockEdge::repr);

  py::class_<StartNode>(m, "StartNode", "The block where a function graph starts.")
      .def(
          py::init([](const py::object& from_block_id) { return StartNode{text_arg(from_block_id, "from_block_id")}; }),
          py::arg("from_block_id"))
      .def_readonly("from_block_id", &StartNode::from_block_id);

  py::class_<Symbol>(m, "Symbol", "The graph of one function: its blocks' edges and where it starts.")
      .def(py::init([](const py::object& symbol_name, const py::object& container, const py::object& symbol_short_name,
                       const py::object& neo4j_id, const py::object& source_locations, const py::object& is_noreturn) {
             auto name = text_arg(symbol_name, "symbol_name");
             auto cont = text_arg(container, "container");
             auto short_name = text_arg(symbol_short_name, "symbol_short_name");
             if (!PyLong_Check(neo4j_id.ptr())) wrong_type("neo4j_id", "int", neo4j_id);
             auto id = neo4j_id.cast<int64_t>();
             auto locations = text_list_arg(source_locations, "source_locations");
             return Symbol(name, cont, short_name, id, locations, truth(is_noreturn));
           }),
           py::arg("symbol_name"), py::arg("container"), py::arg("symbol_short_name"), py::arg("neo4j_id"),
           py::arg("source_locations"), py::arg("is_noreturn") = false)
      .def_readonly("symbol_name", &Symbol::symbol_name)
      .def_readonly("container", &Symbol::container)
      .def_readonly("symbol_short_name", &Symbol::symbol_short_name)
      .def_readonly("neo4j_id", &Symbol::neo4j_id)
      .def_readonly("connections", &Symbol::connections)
      .def_readwrite("is_noreturn", &Symbol::is_noreturn)
      .def_readonly("source_locations", &Symbol::source_locations)
      .def_readonly("final_source_location", &Symbol::final_source_location)
      .def_property_readonly("start_node", [](const Symbol& s) { return s.start_node(); })
      .def(
          "add_connection",
          [](Symbol& s, const py::object& from_block_id, const py::object& to_block_id, const py::object& edge_type,
             const py::object& weight, const py::object& weight_std, const py::object& asm_text,
             const py::object& is_noreturn) {
            auto from = text_arg(from_block_id, "from_block_id");
            auto to = text_arg(to_block_id, "to_block_id");
            auto type = edge_type_from_py(edge_type);
            double w = float_arg(weight), ws = float_arg(weight_std);
            s.add_connection(from, to, type, w, ws, text_arg(asm_text, "asm"), truth(is_noreturn));
          },
          py::arg("from_block_id"), py::arg("to_block_id"), py::arg("edge_type"), py::arg("weight"),
          py::arg("weight_std"), py::arg("asm"), py::arg("is_noreturn") = false, "Adds an edge between two blocks.")
      .def(
          "update_start_node",
          [](Symbol& s, const py::object& start_node) {
            if (!py::isinstance<StartNode>(start_node)) wrong_type("start_node", "StartNode", start_node);
            s.update_start_node(start_node.cast<StartNode>());
          },
          py::arg("start_node"), "Sets the block where the graph starts.")
      .def(
          "connections_to_networkx_format",
          [](const Symbol& s) {
            py::list out;
            for (const auto& e : s.connections_to_networkx_format()) {
              py::dict attrs;
              attrs["weight"] = e.weight;
              attrs["weight_std"] = e.weight_std;
              attrs["is_noreturn"] = e.is_noreturn;
              out.append(py::make_tuple(e.from_block_id, e.to_block_id, attrs));
            }
            return out;
          },
          "The edges as (from, to, attributes) triples for networkx.")
      .def(
          "_process_block_id",
          [](const Symbol& s, const py::object& block_id) {
            return s._process_block_id(text_arg(block_id, "block_id"));
          },
          py::arg("block_id"))
      .def("to_json", &Symbol::to_json, "The graph as JSON text.")
      .def("_find_source_location", &Symbol::_find_source_location)
      .def("__repr__", &Symbol::repr);

  m.def(
      "fix_block_data",
      [](const py::object& block_data, const py::object& architecture) {
        auto arch = pellam::support::py::block_tool_architecture(text_arg(plain_text(architecture), "architecture"));
        auto prepared = fix_block_data(table_from_frame(block_data, "block_data"), arch);
        write_back(block_data, prepared);
        return block_data;
      },
      py::arg("block_data"), py::arg("architecture"),
      "Prepares the blocks table in place for graph building and returns it.");

  m.def(
      "find_noreturn_functions",
      [](const py::object& block_data_per_func) {
        PreparedTable table;
        std::vector<FunctionGroup> groups;
        for (auto item : block_data_per_func) {
          auto pair = item.cast<py::tuple>();
          py::object key = pair[0];
          if (!PyUnicode_Check(key.ptr())) wrong_type("func", "str", key);
          FunctionGroup group{key.cast<std::string>(), {}};
          py::object frame = pair[1];
          py::list kinds = frame.attr("__getitem__")("last_instruction").attr("tolist")();
          py::list ids = frame.attr("__getitem__")("db.block_ids").attr("tolist")();
          for (size_t r = 0; r < kinds.size(); ++r) {
            PreparedBlock row;
            row.name = group.name;
            row.name_text = group.name;
            row.last_instruction = kinds[r].cast<InstructionType>();
            if (PyUnicode_Check(ids[r].ptr())) row.block_ids = ids[r].cast<std::string>();
            group.rows.push_back(table.rows.size());
            table.rows.push_back(std::move(row));
          }
          groups.push_back(std::move(group));
        }
        py::set out;
        for (const auto& name : find_noreturn_functions(table, groups)) out.add(py::str(name));
        return out;
      },
      py::arg("block_data_per_func"), "The names of the functions that never return to their caller.");

  m.def(
      "parse_blocks_file",
      [](const py::object& block_data, const py::object& functions, const py::object& architecture) {
        auto names = text_list_arg(functions, "functions");
        auto arch = pellam::support::py::block_tool_architecture(text_arg(plain_text(architecture), "architecture"));
        auto table = table_from_frame(block_data, "block_data");
        PreparedTable prepared;
        auto graphs = parse_blocks_file(table, names, arch, &prepared);
        write_back(block_data, prepared);
        return to_dict(std::move(graphs));
      },
      py::arg("block_data"), py::arg("functions"), py::arg("architecture"),
      "One Symbol graph per requested function of the blocks table, by name.");

  m.def(
      "function_blocks_to_cfg",
      [](const py::object& blocks_path, const py::object& functions, const py::object& architecture) {
        auto path = text_arg(blocks_path, "blocks_path");
        auto names = text_arg(functions, "functions");
        auto arch = pellam::support::py::block_tool_architecture(text_arg(plain_text(architecture), "architecture"));
        return to_dict(function_blocks_to_cfg(path, names, arch));
      },
      py::arg("blocks_path"), py::arg("functions"), py::arg("architecture"),
      "parse_blocks_file() on the blocks CSV file at blocks_path.");
  pellam::support::py::finish_module(m);
}
