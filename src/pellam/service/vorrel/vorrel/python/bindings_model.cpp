/*
 * Registers two independent classes: a directed graph instantiated for 64-bit addresses, and the
 * coverage statistics of an analysis. Both bind straight to the C++ members, with lambdas only
 * where a result needs copying or a comparison needs a type check. Python builds and edits a graph
 * through its methods, whereas the statistics take six counts at construction and expose their
 * fields read-only.
 */
#include <pybind11/stl.h>

#include "pellam/service/vorrel/vorrel/python/bindings.h"
#include "pellam/service/vorrel/vorrel/model/light_digraph.h"
#include "pellam/service/vorrel/vorrel/model/statistics.h"

namespace pellam::vorrel::bindings {

void bind_model(py::module_& m) {
  using Graph = LightDiGraph<uint64_t>;
  // Only the uint64_t instantiation is visible to Python. Nodes must therefore fit 64 unsigned
  // bits: add_node(-1) or add_node(2**64) is refused by pybind11 with a TypeError.
  py::class_<Graph>(m, "LightDiGraph", "Directed graph over addresses, nodes in insertion order")
      .def(py::init<>())
      .def("add_node", &Graph::add_node, py::arg("n"), "Adds a node.")
      .def("add_edge", &Graph::add_edge, py::arg("u"), py::arg("v"), "Adds an edge from u to v, and the nodes.")
      .def("has_node", &Graph::has_node, py::arg("n"), "Whether the graph holds the node.")
      .def("has_edge", &Graph::has_edge, py::arg("u"), py::arg("v"), "Whether the graph holds an edge from u to v.")
      .def("in_degree", &Graph::in_degree, py::arg("n"), "The number of edges into the node.")
      .def("out_degree", &Graph::out_degree, "The number of edges out of each node.")
      .def("successors", &Graph::successors, py::arg("n"), "The nodes the node has edges to.")
      .def("remove_node", &Graph::remove_node, py::arg("n"), "Removes the node and its edges.")
      .def_property_readonly("nodes", [](const Graph& g) {
        // The copy gives Python a new list on each access, in the graph's own order. Changing that
        // list leaves the graph alone, and nodes can be removed while looping over it.
        std::vector<uint64_t> out(g.nodes().begin(), g.nodes().end());
        return out;
      });

  // The constructor takes six counts: functions and variables, each as total, relevant and
  // processed. The symbol totals and the ratios are not arguments, and no field can be assigned
  // from Python, so calculate() is the bound call for working out the ratios.
  py::class_<CustomElfDataStatistics>(m, "CustomElfDataStatistics",
                                      "Coverage of the ELF's functions and variables by the analysis.")
      .def(py::init<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>(), py::arg("total_functions"),
           py::arg("total_variables"), py::arg("total_relevant_functions"), py::arg("total_relevant_variables"),
           py::arg("total_processed_functions"), py::arg("total_processed_variables"))
      .def_readonly("total_functions", &CustomElfDataStatistics::total_functions)
      .def_readonly("total_variables", &CustomElfDataStatistics::total_variables)
      .def_readonly("total_symbols", &CustomElfDataStatistics::total_symbols)
      .def_readonly("total_relevant_functions", &CustomElfDataStatistics::total_relevant_functions)
      .def_readonly("total_relevant_variables", &CustomElfDataStatistics::total_relevant_variables)
      .def_readonly("total_relevant_symbols", &CustomElfDataStatistics::total_relevant_symbols)
      .def_readonly("total_processed_functions", &CustomElfDataStatistics::total_processed_functions)
      .def_readonly("total_processed_variables", &CustomElfDataStatistics::total_processed_variables)
      .def_readonly("total_processed_symbols", &CustomElfDataStatistics::total_processed_symbols)
      .def_readonly("relevant_symbols_coverage", &CustomElfDataStatistics::relevant_symbols_coverage)
      .def_readonly("relevant_symbols_incompleteness", &CustomElfDataStatistics::relevant_symbols_incompleteness)
      .def_readonly("relevant_functions_coverage", &CustomElfDataStatistics::relevant_functions_coverage)
      .def_readonly("relevant_functions_incompleteness", &CustomElfDataStatistics::relevant_functions_incompleteness)
      .def_readonly("relevant_variables_coverage", &CustomElfDataStatistics::relevant_variables_coverage)
      .def_readonly("relevant_variables_incompleteness", &CustomElfDataStatistics::relevant_variables_incompleteness)
      .def("calculate", &CustomElfDataStatistics::calculate,
           "Computes the coverage and incompleteness ratios from the counts.")
      .def("report", &CustomElfDataStatistics::report, "The statistics as a text report.")
      .def("__eq__", [](const CustomElfDataStatistics& a, const py::object& b) {
        // The type is tested first because the cast would throw for a foreign object; comparing
        // with None gives False instead. As __eq__ is bound without a __hash__, pybind11 makes
        // instances unhashable, so they cannot be set members or dictionary keys.
        return py::isinstance<CustomElfDataStatistics>(b) && a == b.cast<const CustomElfDataStatistics&>();
      });
}

}  // namespace pellam::vorrel::bindings
