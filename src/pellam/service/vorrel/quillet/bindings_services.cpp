// Python module pellam.service.vorrel.quillet: the services the analyses share.
#include "pellam/service/vorrel/quillet/bindings.h"

namespace pellam::quillet::bindings {

// Registers the single steps of the analysis as functions of their own. Each lambda converts its
// Python input, calls the core function of the same name and hands back Python values. Unlike the
// two analyses, none of them releases the interpreter lock.
void bind_services(py::module_& m) {
  m.def(
      "parse_functions_with_addrs",
      [](const py::object& asm_) {
        // A named local, so that it outlives the loop over what was parsed from it.
        ListingArg a(asm_);
        py::dict out;
        for (const auto& [name, body] : parse_functions_with_addrs(a.input())) {
          py::list l;
          for (const auto& [addr, text] : body) l.append(py::make_tuple(addr, text));
          out[py::str(name)] = l;
        }
        return out;
      },
      py::arg("asm"), "Each function's (address, instruction) pairs from a disassembly listing.");
  m.def(
      "parse_functions_from_asm",
      [](const py::object& asm_) {
        ListingArg a(asm_);
        return to_dict(parse_functions_from_asm(a.input()));
      },
      py::arg("asm"), "Each function's instruction texts from a disassembly listing.");
  m.def(
      "_addr_to_name_from_asm_lines",
      [](const py::object& asm_) {
        ListingArg a(asm_);
        return _addr_to_name_from_asm_lines(a.input());
      },
      py::arg("asm"));
  m.def(
      "parse_data_bytes",
      [](const py::object& asm_) {
        ListingArg a(asm_);
        py::dict out;
        auto map = parse_data_bytes(a.input());
        // Copied and sorted because a Python dict keeps insertion order: bytes at 0x10 and 0x8 are
        // listed as 8, then 16.
        std::vector<std::pair<uint64_t, uint8_t>> sorted(map->bytes.begin(), map->bytes.end());
        std::sort(sorted.begin(), sorted.end());
        // pybind11 casts a uint8_t to an int, not to a one-character string.
        for (const auto& [addr, b] : sorted) out[py::int_(addr)] = b;
        return out;
      },
      py::arg("asm"), "The data bytes a disassembly listing shows, by address.");
  m.def(
      "_read_word_le",
      [](const py::object& memory, uint64_t addr) {
        auto src = byte_source_arg(memory);
        // Without a source the answer is None, the same as for an empty result.
        return src ? _read_word_le(*src, addr) : std::nullopt;
      },
      py::arg("memory"), py::arg("addr"));
  m.def(
      "compute_frame_size",
      [](const std::vector<std::string>& instructions, const std::string& arch,
         const std::optional<std::vector<uint64_t>>& addrs, const py::object& memory) {
        // Keeps the source alive during the call below, which gets a bare pointer. Omitted addrs
        // arrive as a null pointer, while an empty list arrives as a pointer to an empty vector.
        auto src = byte_source_arg(memory);
        return compute_frame_size(instructions, arch, addrs ? &*addrs : nullptr, src.get());
      },
      py::arg("instructions"), py::arg("arch"), py::arg("addrs") = py::none(), py::arg("memory") = py::none(),
      "The stack frame size in bytes of one function's instructions.");
  m.def(
      "extract_callees",
      [](const std::vector<std::string>& instructions, const std::string& arch, const py::object& addr_to_name) {
        auto map = addr_map_arg(addr_to_name);
        // Without a map, a target given just as an address is dropped: "bl 0x8000" yields no
        // callee, but with 0x8000 mapped to "f" it yields "f".
        Callees c = extract_callees(instructions, arch, map ? &*map : nullptr);
        // The second element is a list with one text for each indirect call, giving the register
        // and the index into instructions. It is empty when there are none.
        return py::make_tuple(c.direct, c.indirect);
      },
      py::arg("instructions"), py::arg("arch"), py::arg("addr_to_name") = py::none(),
      "The direct callees and whether there are indirect calls, from one function's instructions.");
  m.def(
      "parse_callgraph_dot", [](const py::object& path) { return to_dict(parse_callgraph_dot(path_arg(path))); },
      py::arg("path"), "The call graph of a DOT file, as caller to callees.");
  m.def(
      "compute_worst_case_depth",
      [](const std::string& entry, const py::dict& frame_sizes, const py::dict& call_graph, int64_t max_rec,
         int64_t unknown) {
        return compute_worst_case_depth(entry, frames_arg(frame_sizes), graph_arg(call_graph), max_rec, unknown);
      },
      py::arg("entry_function"), py::arg("frame_sizes"), py::arg("call_graph"), py::arg("max_recursion_depth") = 1,
      py::arg("unknown_callee_size") = 64, "The worst-case stack depth from an entry function over the call graph.");
  m.def(
      "_cycle_components",
      [](const std::string& entry, const py::dict& call_graph) {
        return to_dict(_cycle_components(entry, graph_arg(call_graph)));
      },
      py::arg("entry"), py::arg("call_graph"));
}

}  // namespace pellam::quillet::bindings
