// Python module pellam.service.vorrel.nuvret: the block-table preparation and the graph builders.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/nuvret/bindings.h"

namespace pellam::nuvret::bindings {

// Registers the Python entry points that prepare a blocks table, search it for functions that
// never return and build one graph per function. The wrappers take plain py::object arguments, so
// the helpers from bindings.h decide what is accepted, not pybind11's looser conversions. Frames
// are turned into C++ tables before the work starts, and where a frame is prepared, the new
// columns go back into it only after the C++ call has succeeded.
void bind_blocks(py::module_& m) {
  m.def(
      "fix_block_data",
      [](const py::object& block_data, const py::object& architecture) {
        auto arch = pellam::support::py::block_tool_architecture(text_arg(plain_text(architecture), "architecture"));
        auto prepared = fix_block_data(table_from_frame(block_data, "block_data"), arch);
        // An exception thrown while preparing, for example on a bad address, skips this step and
        // leaves the caller's frame as it was. What is returned is the same frame object, not a
        // copy.
        write_back(block_data, prepared);
        return block_data;
      },
      py::arg("block_data"), py::arg("architecture"),
      "Prepares the blocks table in place for graph building and returns it.");

  m.def(
      "find_noreturn_functions",
      [](const py::object& block_data_per_func) {
        // The C++ search wants one flat table plus row numbers per function, so the frames are
        // strung together: frames of 2 and 3 rows give the groups 0, 1 and 2, 3, 4. Only fields
        // the search reads are filled in, along with the names.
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
            // A cell that is no str, such as NaN, leaves block_ids empty. On a BRANCH row the
            // search then sees an empty target name, which counts as a jump out of the table
            // unless a group has that name.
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
        // The prepared table is handed over only at the end of a successful run, so a failure in
        // any graph also leaves the frame unchanged.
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
        // Here the functions are one comma-separated str, not a list as in parse_blocks_file.
        auto names = text_arg(functions, "functions");
        auto arch = pellam::support::py::block_tool_architecture(text_arg(plain_text(architecture), "architecture"));
        return to_dict(function_blocks_to_cfg(path, names, arch));
      },
      py::arg("blocks_path"), py::arg("functions"), py::arg("architecture"),
      "parse_blocks_file() on the blocks CSV file at blocks_path.");
}

}  // namespace pellam::nuvret::bindings
