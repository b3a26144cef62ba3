// Python module pellam.service.vorrel.nuvret: the graph records.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/nuvret/bindings.h"

namespace pellam::nuvret::bindings {

// Registers the graph records BlockEdge, StartNode and Symbol with Python. Constructors and
// methods take plain objects and check them one by one before anything reaches the C++ record, so
// a rejected argument leaves no half-changed graph. A Symbol is created first, then filled through
// add_connection and update_start_node. The fields are read-only from Python except
// Symbol.is_noreturn, which can be assigned after construction.
void bind_graph(py::module_& m) {
  py::class_<BlockEdge>(m, "BlockEdge", "One edge of a function graph, with its predicted cycle cost.")
      .def(py::init([](const py::object& from_block_id, const py::object& to_block_id, const py::object& weight,
                       const py::object& weight_std, const py::object& edge_type, const py::object& asm_text,
                       const py::object& is_noreturn) {
             // The edge is filled field by field in parameter order, so when several arguments are
             // wrong, the first one is reported.
             BlockEdge e;
             e.from_block_id = text_arg(from_block_id, "from_block_id");
             e.to_block_id = text_arg(to_block_id, "to_block_id");
             // Both weights come before edge_type here, while add_connection takes edge_type
             // first. Positional calls must not be carried over from one to the other.
             e.weight = float_arg(weight);
             e.weight_std = float_arg(weight_std);
             e.edge_type = edge_type_from_py(edge_type);
             // The C++ member is asm_text because asm is a C++ keyword; Python sees the argument
             // and the attribute as asm.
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

  // Has no setter, so moving the start of a graph means building a new StartNode and passing it to
  // Symbol.update_start_node.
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
             // PyLong_Check lets subclasses of int through, which includes bool, but turns away
             // floats and numeric strings that a looser conversion might take.
             if (!PyLong_Check(neo4j_id.ptr())) wrong_type("neo4j_id", "int", neo4j_id);
             // Python ints have no size limit; one that does not fit in 64 signed bits fails in
             // this cast, before the Symbol is built.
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
            // The conversions go into locals in parameter order, and add_connection runs only when
            // they have all succeeded, so a bad argument adds no edge.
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
            // Checked before the cast so that None or a foreign object is reported by parameter
            // name and expected type, not as a general cast failure.
            if (!py::isinstance<StartNode>(start_node)) wrong_type("start_node", "StartNode", start_node);
            // The cast yields a StartNode by value, so the graph does not depend on the Python
            // object staying alive.
            s.update_start_node(start_node.cast<StartNode>());
          },
          py::arg("start_node"), "Sets the block where the graph starts.")
      .def(
          "connections_to_networkx_format",
          [](const Symbol& s) {
            // Builds the (u, v, dict) form that networkx accepts in add_edges_from. The edge type
            // and the assembly text are not passed on.
            py::list out;
            for (const auto& e : s.connections_to_networkx_format()) {
              // A fresh dict for each edge keeps a change to one edge's attributes from showing up
              // on another.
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
            // Goes through text_arg like the other block ids, so the C++ method is reached only
            // with a real str.
            return s._process_block_id(text_arg(block_id, "block_id"));
          },
          py::arg("block_id"))
      .def("to_json", &Symbol::to_json, "The graph as JSON text.")
      .def("_find_source_location", &Symbol::_find_source_location)
      .def("__repr__", &Symbol::repr);
}

}  // namespace pellam::nuvret::bindings
