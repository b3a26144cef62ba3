// Python module pellam.service.vorrel.pettrice: the CUDA fat-binary analyser.
#include "pellam/service/vorrel/pettrice/bindings.h"

namespace pellam::pettrice::bindings {

std::string text_arg(const py::handle& obj, const char* param) {
  // pybind11's own std::string conversion takes bytes as well, so the exact type is checked before
  // the cast.
  if (!PyUnicode_CheckExact(obj.ptr())) support::py::wrong_type(param, "str", obj);
  return obj.cast<std::string>();
}

namespace {

py::dict attrs_to_py(const AttrMap& attrs) {
  py::dict d;
  for (const auto& [k, v] : attrs) d[py::str(k)] = v;
  return d;
}

py::dict endpoint_to_py(const EndpointRecord& e) {
  py::dict d;
  d["name"] = e.name;
  // Without a form the dict holds just "name"; with one, "port" and "compass" are both present and
  // None marks a missing one, as in {"name": "a", "port": "p", "compass": None}.
  if (e.has_form) {
    d["port"] = e.port ? py::object(py::str(*e.port)) : py::none();
    d["compass"] = e.compass ? py::object(py::str(*e.compass)) : py::none();
  }
  return d;
}

}  // namespace

// Goes through JSON text, so objects keep the key order of the ordered_json, and dump() throws on
// a string that is not valid UTF-8.
py::object json_to_py(const nlohmann::ordered_json& j) { return py::module_::import("json").attr("loads")(j.dump()); }

py::dict graph_to_py(const GraphRecord& g) {
  py::dict d;
  d["attributes"] = attrs_to_py(g.attributes);
  py::dict nodes;
  for (const auto& [id, attrs] : g.nodes) nodes[py::str(id)] = attrs_to_py(attrs);
  d["nodes"] = nodes;
  py::list edges;
  for (const auto& e : g.edges) {
    py::dict ed;
    ed["src"] = endpoint_to_py(e.src);
    ed["dst"] = endpoint_to_py(e.dst);
    edges.append(ed);
  }
  d["edges"] = edges;
  py::dict subgraphs;
  // Recurses once per nesting level, keying each subgraph by its name.
  for (const auto& [name, sub] : g.subgraphs) subgraphs[py::str(name)] = graph_to_py(sub);
  d["subgraphs"] = subgraphs;
  return d;
}

}  // namespace pellam::pettrice::bindings

namespace py = pybind11;
using namespace pellam::pettrice;

PYBIND11_MODULE(pettrice, m) {
  m.doc() = "CUDA fat-binary and cubin analyser";
  const ToolPaths& tools = default_tool_paths();
  m.attr("CUDA_TOOL_FILT") = tools.filt;
  m.attr("CUDA_TOOL_OBJDUMP") = tools.objdump;
  m.attr("CUDA_TOOL_DISASSM") = tools.disassm;
  m.attr("PETTRICE_ANALYSE_REPORT_NAME") = PETTRICE_ANALYSE_REPORT_NAME;
  // Records are registered first so that the signatures of later functions taking them show Python
  // type names.
  bindings::bind_records(m);
  bindings::bind_analyser(m);
  pellam::support::py::error_class<ToolNotFound>(m, "ToolNotFound", PyExc_RuntimeError);
  pellam::support::py::error_class<NoGraphsFound>(m, "NoGraphsFound", PyExc_ValueError);
  bindings::bind_program(m);
  pellam::support::py::finish_module(m);
}
