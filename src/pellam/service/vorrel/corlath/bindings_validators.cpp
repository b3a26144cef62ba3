// The validators: row sanity rules, the trace table driver and the execution replay.
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>

#include "pellam/service/vorrel/corlath/bindings.h"
#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/support/pybind.h"

namespace pellam::corlath::bindings {

namespace {
using support::py::path_arg;
using support::py::text_arg;
using support::py::wrong_type;

// One data row as the table driver holds it, from a mapping of column name to cell (a dict,
// a pandas Series): every column a trace table has must be there, cells are read as text.
struct PyRow {
  // Cell i belongs to the i-th key of the mapping; columns records where each known column sits,
  // so the keys may come in any order and extra ones do no harm.
  std::vector<std::string> cells;
  TraceColumns columns;
  // The returned TraceRow points into this PyRow and owns nothing. The PyRow has to be a named
  // local that outlives it, as in both callers; row_arg(x).row() kept in a variable would dangle.
  TraceRow row() const { return TraceRow{&cells, &columns}; }
};

// Accepts anything with keys() and indexing by key, and builds header and cells side by side so
// that their positions match. The column positions are then worked out from the header.
PyRow row_arg(const py::handle& row) {
  if (!py::hasattr(row, "keys")) wrong_type("row", "a mapping of column name to cell", row);
  std::vector<std::string> header;
  PyRow out;
  for (auto key : row.attr("keys")()) {
    header.push_back(py::str(key).cast<std::string>());
    py::object cell = row[key];
    // pandas reads an empty cell as NaN; the table reader sees the empty text.
    bool empty = py::isinstance<py::float_>(cell) && std::isnan(cell.cast<double>());
    // Only a float NaN counts as empty. Everything else goes through str(): the integer 12 becomes
    // "12", the float 12.0 becomes "12.0" and None becomes the text "None".
    out.cells.push_back(empty ? std::string() : py::str(cell).cast<std::string>());
  }
  // Raises KeyError naming the first absent column. This has to come before from_header(), whose
  // result is dereferenced below without a test.
  for (auto name : TRACE_COLUMNS)
    if (std::find(header.begin(), header.end(), name) == header.end()) throw py::key_error(std::string(name));
  out.columns = *TraceColumns::from_header(header);
  return out;
}

// fatal_error of one validator class: the failure logged under that class's name.
template <class Cls>
void def_fatal_error(Cls& cls, const char* class_name) {
  // Set directly, not through def_static: that would chain onto the base class's function.
  cls.attr("fatal_error") = py::staticmethod(
      py::cpp_function([class_name](const std::string& reason,
                                    const std::string& elf) { BaseValidator::fatal_error_as(class_name, reason, elf); },
                       py::name("fatal_error"), py::scope(cls), py::arg("reason"), py::arg("elf") = "",
                       "Logs a failed check with the validator's name; raises nothing."));
}
}  // namespace

void bind_validators(py::module_& m) {
  // No constructor is bound, so Python code cannot create a bare BaseValidator. It must be
  // registered ahead of the two classes that name it as their base, because pybind11 refuses a
  // derived class whose base it does not know yet.
  py::class_<BaseValidator> base(m, "BaseValidator", "What every validator shares: the report of a failed check.");
  def_fatal_error(base, "BaseValidator");

  py::class_<SanityValidator, BaseValidator> sanity(m, "SanityValidator",
                                                    "The sanity rules of a trace table's rows, context by context.");
  sanity.def(py::init<>())
      .def(
          "validate",
          [](SanityValidator& v, py::handle row, py::handle progress) {
            PyRow r = row_arg(row);
            return v.validate(r.row(), progress_arg(progress));
          },
          py::arg("row"), py::arg("progress") = py::none(),
          "Checks one data row against its context; False after the reason was logged.")
      .def_static(
          "check_context_begin", [](const std::string& data) { return SanityValidator::check_context_begin(data); },
          py::arg("data"), "Whether the cell marks the start of a context.")
      .def_static(
          "check_context_end", [](const std::string& data) { return SanityValidator::check_context_end(data); },
          py::arg("data"), "Whether the cell marks the end of a context.");
  // Without its own fatal_error the class would inherit the one of BaseValidator, and its failures
  // would be logged under that name.
  def_fatal_error(sanity, "SanityValidator");

  py::class_<TraceDataValidator> table(m, "TraceDataValidator",
                                       "Checks a trace file's rows against the ELF files it ran.");
  using ContextData = TraceDataValidator::ContextData;
  // trace_addrs crosses the boundary by conversion: reading it builds a new Python list, so
  // appending to that list leaves the record unchanged, while assigning a whole list replaces the
  // stored addresses.
  py::class_<ContextData>(table, "ContextData", "The addresses one context executed in one ELF, in trace order.")
      .def(py::init([](int64_t id, const std::string& elf) {
             return ContextData{id, elf, {}};
           }),
           py::arg("id"), py::arg("elf"))
      .def_readwrite("id", &ContextData::id)
      .def_readwrite("elf", &ContextData::elf)
      .def_readwrite("trace_addrs", &ContextData::trace_addrs);
  table
      .def(py::init([](py::handle file, py::dict elfs, bool run_execution_validator, py::handle arch) {
             TraceDataValidator::Elfs e;
             // Keeps the order of the dict. Any truthy value marks the ELF as
             // position-independent, so 1 works as well as True.
             for (auto [k, v] : elfs) e.emplace_back(path_arg(k, "elfs"), PyObject_IsTrue(v.ptr()) == 1);
             return std::make_unique<TraceDataValidator>(path_arg(file, "file"), std::move(e), run_execution_validator,
                                                         text_arg(arch, "arch"));
           }),
           py::arg("file"), py::arg("elfs"), py::arg("run_execution_validator"), py::arg("arch"))
      .def_static(
          "is_trace_file", [](py::handle trace) { return TraceDataValidator::is_trace_file(path_arg(trace, "trace")); },
          py::arg("trace"), "Whether the file is a trace file.")
      .def(
          "get_addrs_in_range",
          [](const TraceDataValidator& v, const std::string& from_addrs, const std::string& to_addrs) {
            auto r = v.get_addrs_in_range(from_addrs, to_addrs);
            // An empty result turns into a ValueError that quotes both cells, so Python callers
            // never have to test for None.
            if (!r) throw py::value_error("invalid address range: " + from_addrs + ", " + to_addrs);
            return *r;
          },
          py::arg("from_addrs"), py::arg("to_addrs"), "Every instruction address of a row's address ranges.")
      .def(
          "update_contexts",
          [](const TraceDataValidator& v, const py::handle& row, const py::dict& contexts) {
            PyRow r = row_arg(row);
            const TraceRow tr = r.row();
            const std::string key(tr.get(TraceColumns::PATH_IDS));
            const size_t cut = key.rfind('_');
            // The context number is what follows the last underscore, read in base 10: for
            // "run_a_12" cut is 5 and substr(6) gives "12", so id is 12. A key without an
            // underscore is read whole, so "7" gives 7.
            const auto id = support::python_int_i64(cut == std::string::npos ? key : key.substr(cut + 1), 10);
            if (!id) throw py::value_error("no context number after the last '_' of r.path_ids: " + key);
            const std::string& elf = v.match_elf(tr);
            const py::str k(key);
            // A context seen for the first time starts with one record that has no addresses yet,
            // so the lookup of the last record below finds something. The one-element tuple is
            // there because py::list() builds its list from an iterable.
            if (!contexts.contains(k)) contexts[k] = py::list(py::make_tuple(ContextData{*id, elf, {}}));
            auto addrs = v.get_addrs_in_range(tr.get(TraceColumns::FROM_ADDR), tr.get(TraceColumns::TO_ADDR));
            if (!addrs) throw py::value_error("invalid address range in the row of context " + key);
            // This shares the list stored in contexts, so the append below is visible to the
            // caller. An entry the caller put there must already be a list: py::list would copy
            // another kind of sequence, and the append would go to the copy.
            py::list records = contexts[k];
            // Only the last record is compared, which keeps trace order: rows in ELFs A, A, B, A
            // give three records, A, B and A, and the second visit to A is not merged into the
            // first.
            if (records[records.size() - 1].cast<const ContextData&>().elf != elf)
              records.append(ContextData{*id, elf, {}});
            // Looked up after the possible append, so this is the record of the row's own ELF.
            // Casting to a reference reaches the C++ object inside the Python one, so the insert
            // changes the very record the caller holds.
            auto& last = records[records.size() - 1].cast<ContextData&>();
            last.trace_addrs.insert(last.trace_addrs.end(), addrs->begin(), addrs->end());
          },
          py::arg("row"), py::arg("contexts"),
          "Files the row's executed addresses under its context (r.path_ids) in contexts, one ContextData per "
          "run of rows in one ELF.")
      .def(
          "validate",
          [](TraceDataValidator& v) {
            // The constructor was given plain C++ values and this call takes no Python arguments,
            // so the GIL can be released for the whole run and other Python threads keep going.
            py::gil_scoped_release unlocked;
            return v.validate();
          },
          "Validates every row of the trace; True when all passed.");

  py::class_<ExecutionValidator, BaseValidator> exec(m, "ExecutionValidator",
                                                     "Replays traced paths through one ELF's code.");
  exec.def(py::init([](py::handle elf, py::handle is_elf_pic, py::handle arch) {
             return std::make_unique<ExecutionValidator>(path_arg(elf, "elf"), PyObject_IsTrue(is_elf_pic.ptr()) == 1,
                                                         text_arg(arch, "arch"));
           }),
           py::arg("elf"), py::arg("is_elf_pic"), py::arg("arch"))
      .def_property_readonly("elf", &ExecutionValidator::elf)
      .def_property_readonly("arch", &ExecutionValidator::arch)
      .def("insn_data", &ExecutionValidator::insn_data, py::arg("trace_addr"),
           "(is_return, is_indirect_call) of the block that starts at the address.")
      .def(
          "validate",
          [](ExecutionValidator& v, py::handle path_id, py::handle trace_addrs, py::handle progress) {
            std::string p = text_arg(path_id, "path_id");
            // The vector cast alone would also take other sequences, such as a tuple; this check
            // limits the argument to a real list.
            if (!py::isinstance<py::list>(trace_addrs)) wrong_type("trace_addrs", "list", trace_addrs);
            // Copies the addresses, so a Python thread that changes the list during the replay
            // does not affect it. The cast fails on an element that does not fit an unsigned
            // 64-bit integer, such as a negative number.
            auto addrs = trace_addrs.cast<std::vector<uint64_t>>();
            support::ProgressBar* bar = progress_arg(progress);
            // The last step before the replay, because the conversions above still need the GIL.
            // bar stays valid without it: the caller's argument keeps the display alive until the
            // call returns.
            py::gil_scoped_release unlocked;
            return v.validate(p, addrs, bar);
          },
          py::arg("path_id"), py::arg("trace_addrs"), py::arg("progress") = py::none(),
          "Replays one path; True when it follows the program.")
      .def("validate_addr", &ExecutionValidator::validate_addr, py::arg("addr"),
           "Steps the state of the last replayed path that stands at addr; False when none does.");
  def_fatal_error(exec, "ExecutionValidator");
}

}  // namespace pellam::corlath::bindings
