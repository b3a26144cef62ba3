/*
 * Fills the Python module with the constants, enumerations and small records that the C++ side
 * also uses. Plain values are copied in first, then the enumerations are made from C++ tables, and
 * a piece of Python source runs in the module's namespace to build maps keyed by them. That order
 * matters, since the source refers to the Architecture enumeration by name. The regular
 * expression, the tuples, the frozenset and two record classes follow. The values are copies made
 * at import, so rebinding one in Python does not change what the C++ code uses.
 */
#include <pybind11/stl.h>

#include "pellam/service/vorrel/vorrel/python/bindings.h"

namespace pellam::vorrel::bindings {

namespace {
// The tables built on the enumerations (made from the C++ tables by bind_enums below).
constexpr const char* ENUMS_SOURCE = R"PY(
SUPPORTED_ARCHITECTURE_MAP = {
    "EM_AARCH64": Architecture.AARCH64,
    "EM_ARM": Architecture.ARM_CORTEXM,
    "EM_TRICORE": Architecture.TRICORE,
}
ARCHITECTURE_ANGR_SUPPORT = {
    Architecture.AARCH64: (True, True),
    Architecture.ARM_CORTEXM: (True, False),
    Architecture.TRICORE: (False, False),
}
UniqueMangled = str
Mangled = str
DemangledFull = str
DemangledNoArgs = str
)PY";

// Real enum classes, from the C++ tables so that the two cannot drift: the string
// enumerations compare equal to (and print as) their text.
void bind_enums(py::module_& m) {
  // Each pair is the member name followed by its value; make_enum gets the list in table order.
  std::vector<std::pair<std::string, std::string>> architectures, markers;
  for (Architecture a : ALL_ARCHITECTURES)
    architectures.emplace_back(std::string(architecture_name(a)), std::string(architecture_value(a)));
  for (ArmMarkers k : ALL_ARM_MARKERS)
    markers.emplace_back(std::string(arm_marker_name(k)), std::string(arm_marker_value(k)));
  std::vector<std::pair<std::string, int>> jumps, insns;
  // The loop counts from INTRA up to and including UNDEFINED, so the enumerators must be
  // consecutive integers with those two at the ends. One placed outside that range would be
  // missing from Python.
  for (int v = static_cast<int>(JumpTarget::INTRA); v <= static_cast<int>(JumpTarget::UNDEFINED); ++v)
    jumps.emplace_back(std::string(jump_target_name(static_cast<JumpTarget>(v))), v);
  // These are listed by hand, so a new InsnType has to be added here too before Python can see it.
  for (InsnType t : {InsnType::NONE, InsnType::CALL, InsnType::LOAD, InsnType::STORE, InsnType::ADDRESS})
    insns.emplace_back(std::string(insn_type_name(t)), static_cast<int>(t));
  // The third argument names the Python base type, and the value type of each list has to fit it:
  // text for "str", numbers for "int".
  support::py::make_enum(m, "Architecture", "str", architectures);
  support::py::make_enum(m, "ArmMarkers", "str", markers);
  support::py::make_enum(m, "JumpTarget", "int", jumps);
  support::py::make_enum(m, "InsnType", "int", insns);
}
}  // namespace

void bind_constants(py::module_& m) {
  m.attr("LOOP_NONE") = LOOP_NONE;
  m.attr("LOOP_INSIDE") = LOOP_INSIDE;
  m.attr("LOOP_OP_REG") = LOOP_OP_REG;
  m.attr("LOOP_OP_IMM") = LOOP_OP_IMM;
  m.attr("LOOP_OP_MEM") = LOOP_OP_MEM;
  m.attr("LOOP_OP_FP") = LOOP_OP_FP;
  m.attr("PLT_SUFFIX") = std::string(PLT_SUFFIX);
  m.attr("ADD_EXTRA_JUMPS_TO_PLT_IN_BLOCKS") = ADD_EXTRA_JUMPS_TO_PLT_IN_BLOCKS;
  m.attr("BYPASS_PLT_TARGETS") = BYPASS_PLT_TARGETS;
  m.attr("DATA_SEQ_INSN_SIZE") = DATA_SEQ_INSN_SIZE;
  m.attr("ASM_LINE_SEPARATOR") = std::string(ASM_LINE_SEPARATOR);
  m.attr("SYMBOL_KEY_SEPARATOR") = std::string(SYMBOL_KEY_SEPARATOR);
  m.attr("NON_USER_CODE_IDENTIFIER") = std::string(NON_USER_CODE_IDENTIFIER);

  bind_enums(m);
  // The module's own dict serves as globals, so every name the source assigns becomes a module
  // attribute. It must run after bind_enums, or looking up Architecture would raise a NameError.
  py::exec(ENUMS_SOURCE, m.attr("__dict__"));

  py::object re = py::module_::import("re");
  // The pattern is compiled with VERBOSE, under which unescaped whitespace and # comments in the
  // text are ignored. A literal space in it must be escaped or put in a character class.
  m.attr("SYNTHETIC_FUNC_PATTERN") = re.attr("compile")(std::string(SYNTHETIC_FUNC_PATTERN_TEXT), re.attr("VERBOSE"));

  // The tuple is created at its final length with empty slots, so the loop has to fill every index
  // before Python sees it.
  py::tuple prefixes(SYMBOL_PREFIXES_TO_SKIP.size());
  for (size_t i = 0; i < SYMBOL_PREFIXES_TO_SKIP.size(); ++i)
    prefixes[i] = py::str(std::string(SYMBOL_PREFIXES_TO_SKIP[i]));
  m.attr("SYMBOL_PREFIXES_TO_SKIP") = prefixes;

  // These stay pairs of plain strings; unlike the pattern above, they are not compiled here.
  m.attr("_RUST_CGU_RX") = py::make_tuple(std::string(RUST_CGU_RX[0]), std::string(RUST_CGU_RX[1]));
  m.attr("_RUST_HASH_RX") = py::make_tuple(std::string(RUST_HASH_RX[0]), std::string(RUST_HASH_RX[1]));

  py::list mnemonics;
  for (auto mn : ADDRESS_ARITHMETIC_MNEMONICS) mnemonics.append(std::string(mn));
  // A frozenset gives quick membership tests and cannot be changed by a script. It keeps no order,
  // and repeated mnemonics would merge into one.
  m.attr("ADDRESS_ARITHMETIC_MNEMONICS") = py::module_::import("builtins").attr("frozenset")(mnemonics);

  py::class_<PyInsnInfo>(m, "InsnInfo",
                         "The memory access of one instruction: type, register, base, index and displacement.")
      .def(py::init(
               [](std::string reg, std::optional<std::string> base, std::optional<std::string> index, int64_t disp) {
                 // type is not a constructor argument: a record made in Python starts as NONE and
                 // gets its type by assignment. An empty base and a base of None are different
                 // values and both are accepted.
                 return PyInsnInfo{InsnType::NONE, std::move(reg), std::move(base), std::move(index), disp};
               }),
           py::arg("reg") = "", py::arg("base") = "", py::arg("index") = "", py::arg("disp") = -1)
      .def_readwrite("type", &PyInsnInfo::type)
      .def_readwrite("reg", &PyInsnInfo::reg)
      .def_readwrite("base", &PyInsnInfo::base)
      .def_readwrite("index", &PyInsnInfo::index)
      .def_readwrite("disp", &PyInsnInfo::disp)
      .def("__eq__",
           [](const PyInsnInfo& a, const py::object& b) {
             // The type test comes first, so comparing with an unrelated object or None gives
             // False where the cast alone would throw.
             return py::isinstance<PyInsnInfo>(b) && a == b.cast<const PyInsnInfo&>();
           })
      .def("__repr__", [](const PyInsnInfo& i) {
        // Keeps the two empty cases apart: an empty string prints as '' and an absent register as
        // None.
        auto text = [](const std::optional<std::string>& t) { return t ? "'" + *t + "'" : std::string("None"); };
        return "InsnInfo(type=" + std::string(insn_type_name(i.type)) + ", reg='" + i.reg + "', base=" + text(i.base) +
               ", index=" + text(i.index) + ", disp=" + std::to_string(i.disp) + ")";
      });

  py::class_<DWARFAddressSourceInfo>(m, "DWARFAddressSourceInfo",
                                     "The source line and column of one instruction address, from the DWARF.")
      .def(py::init<uint64_t, uint64_t, int64_t, int64_t, std::string>(), py::arg("address"), py::arg("entry_address"),
           py::arg("line"), py::arg("column"), py::arg("source"))
      .def_readwrite("address", &DWARFAddressSourceInfo::address)
      .def_readwrite("entry_address", &DWARFAddressSourceInfo::entry_address)
      .def_readwrite("line", &DWARFAddressSourceInfo::line)
      .def_readwrite("column", &DWARFAddressSourceInfo::column)
      .def_readwrite("source", &DWARFAddressSourceInfo::source)
      .def("__eq__",
           [](const DWARFAddressSourceInfo& a, const py::object& b) {
             return py::isinstance<DWARFAddressSourceInfo>(b) && a == b.cast<const DWARFAddressSourceInfo&>();
           })
      .def("__repr__", [](const DWARFAddressSourceInfo& d) {
        // Both addresses print in decimal, so 0x1000 shows as address=4096.
        return "DWARFAddressSourceInfo(address=" + std::to_string(d.address) +
               ", entry_address=" + std::to_string(d.entry_address) + ", line=" + std::to_string(d.line) +
               ", column=" + std::to_string(d.column) + ", source='" + d.source + "')";
      });
}

}  // namespace pellam::vorrel::bindings
