// Python bindings of the binary diff: Bindiff with its static steps, the address table,
// the register tracker and its ResolvedData records, and extern slots.
#include <fmt/format.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/numbers.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/diff/bindiff.h"
#include "pellam/service/vorrel/vorrel/python/bindings.h"

namespace pellam::vorrel::bindings {

namespace {

// Values within 64 bits convert directly. Anything wider goes through decimal text, since pybind11
// has no caster for __int128. The bounds are inclusive, so INT64_MIN and INT64_MAX still take the
// direct path.
py::int_ to_py(TrackedValue v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return py::int_(static_cast<long long>(v));
  bool neg = v < 0;
  // Negating the lowest 128-bit value would overflow, so one is added before the negation and
  // again after it, in unsigned arithmetic. For v = -9223372036854775809, v + 1 is
  // -9223372036854775808, its negation 9223372036854775808, and the final + 1 gives the magnitude
  // 9223372036854775809.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  // Digits come out lowest first, so each goes in at the front: 120 yields "0", then "20", then
  // "120".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u != 0);
  // Python's own int() parses the text, so the result has full precision whatever its width.
  return py::int_(py::module_::import("builtins").attr("int")(py::str((neg ? "-" : "") + digits)));
}

// Counterpart of to_py for values coming in. param is used only in the error text, so it must
// match the keyword name that the binding declares.
TrackedValue from_py(const py::handle& h, const char* param) {
  if (!py::isinstance<py::int_>(h)) throw py::type_error(std::string("argument '") + param + "' must be an int");
  // Through the decimal text: the value may pass 64 bits. __index__ makes a bool its number.
  const auto n = support::python_int(std::string(py::str(h.attr("__index__")())), 10);
  // A text that gives no number becomes 0 here and raises nothing; the type check above has
  // already turned away whatever is not an int.
  if (!n) return 0;
  // Sign and magnitude arrive separately and are joined only here, in the wide type, so an address
  // above INT64_MAX keeps its value.
  return static_cast<TrackedValue>(n->negative ? -n->magnitude : n->magnitude);
}

// The result borrows the caller's dict and adds a reference, without copying it. Callers must
// therefore finish reading before other Python code can change the dict.
py::dict require_dict(const py::handle& h, const char* param) {
  if (!py::isinstance<py::dict>(h)) throw py::type_error(std::string("argument '") + param + "' must be a dict");
  return py::reinterpret_borrow<py::dict>(h);
}

// Takes a snapshot: entries added to the Python dict later do not reach the map. A key that is
// negative or wider than 64 bits makes the cast throw, as does a value that is not a symbol.
FunctionMap functions_from(const py::handle& h, const char* param) {
  FunctionMap out;
  for (auto [k, v] : require_dict(h, param)) out[k.cast<uint64_t>()] = v.cast<SymbolPtr>();
  return out;
}

// Variables may be ELF symbols or extern slots.
VariableMap variables_from(const py::handle& h, const char* param) {
  // Each entry sets just one of the two TableSymbol members, and symbol_object relies on this when
  // it turns the entry back into a Python object.
  VariableMap out;
  for (auto [k, v] : require_dict(h, param)) {
    // The slot test comes first because casting a slot to SymbolPtr would throw. The slot is
    // copied into a new shared object, so changing addr or size on the Python slot afterwards
    // leaves the map as it was.
    if (py::isinstance<ExternSlot>(v))
      out[k.cast<uint64_t>()] = TableSymbol{nullptr, std::make_shared<ExternSlot>(v.cast<ExternSlot>())};
    else
      out[k.cast<uint64_t>()] = TableSymbol{v.cast<SymbolPtr>(), nullptr};
  }
  return out;
}

// An ELF symbol is handed back through its shared pointer, whereas a slot is cast from a reference
// and so copied. Callers should compare slots with ==, not with "is".
py::object symbol_object(const TableSymbol& s) {
  if (s.symbol) return py::cast(s.symbol);
  if (s.slot) return py::cast(*s.slot);
  return py::none();
}

// A miss is None, so Python callers must test for it before unpacking. A hit is always the triple
// of name_id, offset and symbol, whose last item may itself be None.
py::object hit_tuple(const std::optional<AddressTable::Hit>& hit) {
  if (!hit) return py::none();
  return py::make_tuple(hit->name_id, hit->offset, symbol_object(hit->symbol));
}

// The ratio of a score is a number where it has no decimals of its own (0.0, 100.0).
py::tuple score_tuple(const DiffScore& s) {
  const auto& [name, type, ratio, reason] = s;
  // The match is on the exact text: "100.0" becomes the float 100.0, while "97.5" or "100.00"
  // stays a str. Python code reading the score must be ready for both types.
  py::object r = (ratio == "0.0" || ratio == "100.0") ? py::object(py::float_(std::stod(ratio))) : py::str(ratio);
  return py::make_tuple(name, type, r, reason);
}

// The check is stricter than pybind11's vector caster, which would also take a tuple or another
// sequence. It also lets the TypeError name the argument.
std::vector<std::string> str_list(const py::handle& h, const char* param) {
  if (!py::isinstance<py::list>(h)) throw py::type_error(std::string("argument '") + param + "' must be a list");
  return h.cast<std::vector<std::string>>();
}

void bind_extern_slot(py::module_& m) {
  py::class_<ExternSlot>(m, "ExternSlot", "A synthetic address range standing for an extern of a relocatable object")
      .def(py::init([](std::string name, std::string name_id, uint64_t addr, uint64_t size) {
             // This is aggregate initialisation, so the values must follow the order in which the
             // struct declares its fields. Swapping addr and size would still compile, both being
             // uint64_t.
             return ExternSlot{std::move(name), std::move(name_id), addr, size};
           }),
           py::arg("name"), py::arg("name_id"), py::arg("addr"), py::arg("size"))
      .def_readwrite("name", &ExternSlot::name)
      .def_readwrite("name_id", &ExternSlot::name_id)
      .def_readwrite("addr", &ExternSlot::addr)
      .def_readwrite("size", &ExternSlot::size)
      .def("__eq__", [](const ExternSlot& a, const ExternSlot& b) { return a == b; })
      .def("__repr__", [](const ExternSlot& s) {
        // Only the name and the address in hex are shown: a slot at 4096 prints addr=0x1000. Slots
        // that differ in name_id or size alone print the same.
        return "ExternSlot(name='" + s.name + "', addr=0x" + fmt::format("{:x}", s.addr) + ")";
      });
}

void bind_address_table(py::module_& m) {
  // The shared_ptr holder lets Python and a RegisterTracker own the same table, so a tracker stays
  // valid after the script drops its own reference.
  py::class_<AddressTable, std::shared_ptr<AddressTable>>(m, "AddressTable", "What lives at an effective address")
      .def(py::init([](const py::object& functions, const py::object& variables) {
             // Both dicts are converted in full before the table is built, so a bad entry raises
             // and no half-filled table results.
             return std::make_shared<AddressTable>(functions_from(functions, "functions"),
                                                   variables_from(variables, "variables"));
           }),
           py::arg("functions"), py::arg("variables"))
      .def(
          "lookup", [](const AddressTable& t, uint64_t a) { return hit_tuple(t.lookup(a)); }, py::arg("eff_addr"),
          "The function or variable at an effective address.");
}

void bind_register_tracker(py::module_& m) {
  // The class object is kept in a variable because ResolvedData is registered inside it, and the
  // tracker's own methods are added only after that.
  auto tracker = py::class_<RegisterTracker>(m, "RegisterTracker", "Addresses held by registers within one function");
  // With tracker as its scope, the record appears in Python as RegisterTracker.ResolvedData and
  // not as a name of the module.
  py::class_<ResolvedData>(tracker, "ResolvedData", "What one instruction refers to")
      .def(py::init([](std::string symbol, int64_t offset, uint64_t address, InsnType access, bool from_reloc) {
             // The fields are again set by position and must follow the declaration order. access
             // and from_reloc differ in type from their neighbours, but offset and address are
             // both integers and easy to swap.
             return ResolvedData{std::move(symbol), offset, address, access, from_reloc};
           }),
           py::arg("symbol"), py::arg("offset"), py::arg("address"), py::arg("access"), py::arg("from_reloc") = false)
      .def_readwrite("symbol", &ResolvedData::symbol)
      .def_readwrite("offset", &ResolvedData::offset)
      .def_readwrite("address", &ResolvedData::address)
      .def_readwrite("access", &ResolvedData::access)
      .def_readwrite("from_reloc", &ResolvedData::from_reloc)
      .def("__eq__", [](const ResolvedData& a, const ResolvedData& b) { return a == b; })
      .def("__repr__", [](const ResolvedData& r) {
        // The offset prints in decimal and may be negative, the address in hex. The access kind is
        // left out, so records that differ in it alone look alike.
        return "ResolvedData(symbol='" + r.symbol + "', offset=" + std::to_string(r.offset) + ", address=0x" +
               fmt::format("{:x}", r.address) + ", from_reloc=" + (r.from_reloc ? "True" : "False") + ")";
      });
  tracker
      .def(py::init([](const py::object& functions, const py::object& variables, std::shared_ptr<AddressTable> table,
                       bool alias_wx) {
             // The tracker gets its own maps, built from the dicts, and also shares the table
             // passed in. Nothing here compares the two, so the caller has to pass dicts that
             // agree with the table. Leaving table out passes a null pointer.
             return RegisterTracker(functions_from(functions, "functions"), variables_from(variables, "variables"),
                                    std::move(table), alias_wx);
           }),
           py::arg("functions"), py::arg("variables"), py::arg("table") = nullptr, py::arg("alias_wx") = false)
      .def("canonical", &RegisterTracker::canonical, py::arg("reg"),
           "The register's canonical name, w<n> and x<n> being one when aliased.")
      .def(
          "track",
          [](RegisterTracker& t, const std::string& reg, const py::int_& addr) { t.track(reg, from_py(addr, "addr")); },
          py::arg("reg"), py::arg("addr"), "Records that the register holds an address.")
      .def("stop_tracking", &RegisterTracker::stop_tracking, py::arg("reg"), "Forgets what the register holds.")
      .def("is_tracking", &RegisterTracker::is_tracking, py::arg("reg"), "Whether the register's value is known.")
      .def(
          "get_value",
          [](const RegisterTracker& t, const std::string& reg) -> py::object {
            // The test is whether a value is present, not whether it is non-zero, so a register
            // known to hold 0 gives 0 and only an unknown one gives None. to_py is needed because
            // tracked values can be wider than 64 bits.
            auto v = t.get_value(reg);
            return v ? py::object(to_py(*v)) : py::none();
          },
          py::arg("reg"), "The address the register holds, else None.")
      .def("track_stack_store", &RegisterTracker::track_stack_store, py::arg("src_reg"), py::arg("offset"),
           "Records a register stored to the stack at an offset.")
      .def("resolve", &RegisterTracker::resolve, py::arg("insn_addr"), py::arg("base_reg"), py::arg("access"),
           py::arg("disp") = 0, py::arg("indx_reg") = "",
           "Records what a memory access through a tracked register refers to.")
      .def_readonly("resolved_data", &RegisterTracker::resolved_data)
      .def_readonly("alias_wx", &RegisterTracker::alias_wx);
}

void bind_bindiff_class(py::module_& m) {
  // analyse runs with the GIL released so that other Python threads can proceed. Code reached from
  // it must not touch Python objects unless it takes the GIL back. The static steps below keep the
  // GIL, as they read Python lists and dicts.
  py::class_<Bindiff>(m, "Bindiff", "Binary diff of two builds with instruction masking")
      .def(py::init([](std::shared_ptr<ElfAnalyser> base, std::shared_ptr<ElfAnalyser> comparing,
                       const py::object& out_dir, bool verbose) {
             // out_dir is turned into a path here, while the GIL is held, so analyse has no need
             // of the Python object. Both analysers are shared with Python and live at least as
             // long as the Bindiff.
             return std::make_unique<Bindiff>(std::move(base), std::move(comparing),
                                              support::py::path_arg(out_dir, "out_dir"), verbose);
           }),
           py::arg("base_elf_analyser"), py::arg("comparing_elf_analyser"), py::arg("out_dir") = "",
           py::arg("verbose") = false)
      .def_readonly("base_elf_analyser", &Bindiff::base_elf_analyser)
      .def_readonly("comparing_elf_analyser", &Bindiff::comparing_elf_analyser)
      .def_readonly("out_dir", &Bindiff::out_dir)
      .def_readonly("verbose", &Bindiff::verbose)
      .def("analyse", &Bindiff::analyse, py::call_guard<py::gil_scoped_release>(),
           "Compares the two builds function by function and writes the results in out_dir.")
      .def_static(
          "_hash_instructions",
          [](const py::object& l) { return Bindiff::_hash_instructions(str_list(l, "masked_instructions")); },
          py::arg("masked_instructions"))
      .def_static(
          "_looks_synthetic", [](const std::string& s) { return Bindiff::_looks_synthetic(s); }, py::arg("sym"))
      .def_static("_filter_synthetic_symbols", &Bindiff::_filter_synthetic_symbols, py::arg("symbols"))
      .def_static(
          "_find_reason",
          [](const py::object& a, const py::object& b, bool matched) {
            // The names passed to str_list repeat the keyword names below, so a TypeError points
            // at the argument as the caller wrote it. Keep the two in step when renaming.
            return Bindiff::_find_reason(str_list(a, "base_instructions_list"),
                                         str_list(b, "comparing_instructions_list"), matched);
          },
          py::arg("base_instructions_list"), py::arg("comparing_instructions_list"), py::arg("mnemonics_matched"))
      .def_static(
          "_calculate_similarity_ratio_ext",
          [](const std::string& s, const std::string& t, const py::object& a, const py::object& b, bool matched) {
            // The score passes through score_tuple, so its third item is a float for "0.0" and
            // "100.0" and a str otherwise.
            return score_tuple(Bindiff::_calculate_similarity_ratio_ext(
                s, t, str_list(a, "base_instructions_list"), str_list(b, "comparing_instructions_list"), matched));
          },
          py::arg("symbol"), py::arg("sym_type"), py::arg("base_instructions_list"),
          py::arg("comparing_instructions_list"), py::arg("mnemonics_matched"))
      .def_static(
          "_calculate_similarity_ratio",
          [](const std::string& s, const std::string& t, const py::object& a, const py::object& b, bool matched) {
            // Same conversions as for the _ext variant above. The two must keep returning the same
            // tuple shape for Python code that uses either.
            return score_tuple(Bindiff::_calculate_similarity_ratio(
                s, t, str_list(a, "base_instructions_list"), str_list(b, "comparing_instructions_list"), matched));
          },
          py::arg("symbol"), py::arg("sym_type"), py::arg("base_instructions_list"),
          py::arg("comparing_instructions_list"), py::arg("mnemonics_matched"))
      .def_static(
          "_mask_instruction",
          [](const Insn& insn, Architecture architecture, const py::object& functions, const py::object& variables,
             const py::object& resolved_data) {
            // The maps are rebuilt from the dicts on every call, which costs time in proportion to
            // their size, even for a single instruction.
            auto f = functions_from(functions, "functions");
            auto v = variables_from(variables, "variables");
            RegisterTracker::ResolvedMap r;
            // Keys are read as unsigned 64-bit integers and each record is copied, so the masking
            // step cannot change the caller's ResolvedData objects.
            for (auto [k, val] : require_dict(resolved_data, "resolved_data"))
              r[k.cast<uint64_t>()] = val.cast<ResolvedData>();
            return Bindiff::_mask_instruction(insn, architecture, f, v, r);
          },
          py::arg("insn"), py::arg("architecture"), py::arg("functions"), py::arg("variables"),
          py::arg("resolved_data"));
}

}  // namespace

// pybind11 writes a method's signature text when the method is defined, so a class should be
// registered before others mention it. The address table therefore comes before the tracker, whose
// constructor takes one.
void bind_bindiff(py::module_& m) {
  bind_extern_slot(m);
  bind_address_table(m);
  bind_register_tracker(m);
  bind_bindiff_class(m);
}

}  // namespace pellam::vorrel::bindings
