// Python module pellam.service.vorrel.trevand: annotated control-flow text of a blocks
// table given as a pandas DataFrame or as a blocks CSV file.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/trevand/trevand.h"

namespace py = pybind11;
using namespace pellam::trevand;

namespace {

// Columns copied from the frame, the others being ignored. table_of skips a name the frame lacks,
// so the KeyError comes later, from BlocksTable::column, when the renderer asks for that column.
const char* const kColumns[] = {"s1.name", "s1.long_name", "r.from_addr",   "r.to_addr",
                                "r.asm",   "db.block_ids", "r.src_location"};

// The frame's cells as text; a missing value (NaN, None, NA) stays missing.
BlocksTable table_of(const py::object& work) {
  BlocksTable t;
  py::object cols = work.attr("columns");
  t.rows = py::len(work);
  for (const char* name : kColumns) {
    if (!cols.attr("__contains__")(name).cast<bool>()) continue;
    py::object series = work.attr("__getitem__")(name);
    py::list values = series.attr("tolist")();
    // Missing cells are found with isna before any conversion, because str() of a NaN would give
    // the text "nan" and pass for a real value.
    py::list missing = series.attr("isna")().attr("tolist")();
    std::vector<Cell> cells;
    cells.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      if (missing[i].cast<bool>()) {
        cells.emplace_back(std::nullopt);
      } else if (py::isinstance<py::str>(values[i])) {
        cells.emplace_back(values[i].cast<std::string>());
      } else {
        cells.emplace_back(py::str(values[i]).cast<std::string>());
      }
    }
    t.add_column(name, std::move(cells));
  }
  t.rows = py::len(work);
  return t;
}

// Int is wider than 64 bits, so a value such as 18446744073709551616 (2 to the 64th) goes through
// its decimal text. PyLong_FromString returns a new reference, which reinterpret_steal takes over
// without counting it again.
py::object int_object(Int v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return py::int_(static_cast<int64_t>(v));
  std::string s = detail::int_str(v);
  return py::reinterpret_steal<py::object>(PyLong_FromString(s.c_str(), nullptr, 10));
}

// Writes into the caller's own frame. When from_int is unset, because the address column was
// absent or held an unreadable address, the frame stays as it was.
void store_from_int(const py::object& work, const BlocksTable& t) {
  if (!t.from_int) return;
  py::list values;
  for (Int v : *t.from_int) values.append(int_object(v));
  work.attr("__setitem__")("_from_int", values);
}

// A plain string is marked Text so that df_to_cfg_text refuses it with a TypeError; iterating it
// would turn "main" into four one-letter names. List items that are no strings keep their repr,
// which the "not found" message prints.
FunctionsArg functions_of(const py::object& functions) {
  FunctionsArg f;
  if (functions.is_none()) return f;
  if (py::isinstance<py::str>(functions)) {
    f.kind = FunctionsArg::Kind::Text;
    return f;
  }
  f.kind = FunctionsArg::Kind::List;
  for (const auto& item : functions) {
    if (py::isinstance<py::str>(item))
      f.names.push_back({item.cast<std::string>(), true, ""});
    else
      f.names.push_back({"", false, py::repr(item).cast<std::string>()});
  }
  return f;
}

}  // namespace

PYBIND11_MODULE(trevand, m) {
  m.doc() = "Annotated control-flow text of basic blocks, with loops and trip counts.";
  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::csv::Error>{PyExc_ValueError});
  m.attr("Arch") = py::cast(arch_names());

  m.def(
      "df_to_cfg_text",
      [](py::object work, py::object functions, py::object arch) {
        // A non-empty arch_literal marks an argument that was no string; it holds the repr for the
        // error message.
        std::string arch_text, arch_literal;
        if (py::isinstance<py::str>(arch))
          arch_text = pellam::support::py::block_tool_architecture(arch.cast<std::string>());
        else
          arch_literal = py::repr(arch).cast<std::string>();
        const auto& names = arch_names();
        if (!arch_literal.empty() || std::find(names.begin(), names.end(), arch_text) == names.end()) {
          BlocksTable untouched;  // refuses the architecture before the table is read
          // This call throws on the same test, so no text comes back from here.
          return df_to_cfg_text(untouched, {}, arch_text, arch_literal);
        }
        BlocksTable t = table_of(work);
        FunctionsArg f = functions_of(functions);
        // df_to_cfg_text sets from_int before it checks the function list. With functions=[] the
        // ValueError still reaches the caller, and the `_from_int` column has been added by then,
        // as after a successful call.
        try {
          std::string text = df_to_cfg_text(t, f, arch_text, arch_literal);
          store_from_int(work, t);
          return text;
        } catch (...) {
          store_from_int(work, t);
          throw;
        }
      },
      py::arg("work"), py::arg("functions") = py::none(), py::arg("arch") = "cortexm",
      "Renders the blocks table `work` (adds its `_from_int` column).");

  m.def(
      "function_blocks_to_cfg",
      [](py::object blocks_path, py::object functions, py::object architecture) {
        // os.fspath accepts path objects as well as strings and raises a TypeError for other
        // types.
        std::string path = py::module_::import("os").attr("fspath")(blocks_path).cast<std::string>();
        std::optional<std::string> names;
        if (py::isinstance<py::str>(functions)) names = functions.cast<std::string>();
        // The file is read before the architecture is checked, so a missing file is reported ahead
        // of an unknown architecture.
        BlocksTable t = read_blocks_csv(path);
        std::vector<std::string> pieces;
        if (names) {
          size_t start = 0;
          while (true) {
            size_t comma = names->find(',', start);
            std::string piece = names->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            // Python's strip also removes Unicode white space. Empty pieces are dropped: "main,,
            // foo" gives main and foo, and " , " gives no piece.
            piece = py::str(piece).attr("strip")().cast<std::string>();
            if (!piece.empty()) pieces.push_back(piece);
            if (comma == std::string::npos) break;
            start = comma + 1;
          }
        }
        std::string arch_text, arch_literal;
        if (py::isinstance<py::str>(architecture))
          arch_text = pellam::support::py::block_tool_architecture(architecture.cast<std::string>());
        else
          arch_literal = py::repr(architecture).cast<std::string>();
        // No pieces must become none(), which renders every function; an empty list would be
        // refused with a ValueError. A `functions` argument that is no string ends here too.
        return df_to_cfg_text(t, pieces.empty() ? FunctionsArg::none() : FunctionsArg::list(pieces), arch_text,
                              arch_literal);
      },
      py::arg("blocks_path"), py::arg("functions"), py::arg("architecture"),
      "Loads a blocks CSV file and renders the functions named in `functions` (comma-separated; empty for all).");
  pellam::support::py::finish_module(m);
}
