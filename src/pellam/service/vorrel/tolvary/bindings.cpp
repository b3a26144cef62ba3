// Python module pellam.service.vorrel.tolvary: instruction-type handlers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/tolvary/tolvary.h"

namespace py = pybind11;
using namespace pellam::tolvary;
using pellam::support::py::arg;

namespace {

// Builds a new Python list at each call, so a script that changes the list it got leaves the
// handler's own mnemonics as they were.
py::list to_list(const MnemonicList& list) {
  py::list out;
  for (const auto& m : list) out.append(py::str(m));
  return out;
}

}  // namespace

PYBIND11_MODULE(tolvary, m) {
  m.doc() = "Classification of instruction texts into control-transfer kinds, per architecture.";

  // Registered ahead of the handlers, so that the signatures pybind11 writes into their docstrings
  // can show the Python name. The values are not exported into the module: a script writes
  // InstructionType.CALL.
  py::enum_<InstructionType>(m, "InstructionType")
      .value("OTHER", InstructionType::OTHER)
      .value("RETURN", InstructionType::RETURN)
      .value("CALL", InstructionType::CALL)
      .value("CALL_REGISTER", InstructionType::CALL_REGISTER)
      .value("BRANCH", InstructionType::BRANCH)
      .value("BRANCH_REGISTER", InstructionType::BRANCH_REGISTER)
      .value("CALL_CONDITIONAL", InstructionType::CALL_CONDITIONAL)
      .value("CALL_REGISTER_CONDITIONAL", InstructionType::CALL_REGISTER_CONDITIONAL);

  // Has to come before the three architecture handlers, which name it as their base: pybind11
  // refuses a base type it has not been told of. They inherit the methods and properties defined
  // here.
  py::class_<InstructionHandler>(m, "InstructionHandler", "Sorts instruction texts into control-transfer kinds.")
      .def(py::init<>())
      .def(
          "get_instruction_type",
          [](const InstructionHandler& h, const py::object& instruction) {
            // The parameter is declared as a plain object and converted here, so that arg, given
            // the parameter's name and the Python type wanted, handles the conversion instead of
            // pybind11's overload matching.
            return h.get_instruction_type(arg<std::string>(instruction, "instruction", "str"));
          },
          py::arg("instruction"), "The control-transfer kind of one instruction text.")
      .def(
          "_preprocess_instruction",
          [](const InstructionHandler& h, const py::object& instruction) {
            return h._preprocess_instruction(arg<std::string>(instruction, "instruction", "str"));
          },
          py::arg("instruction"))
      .def(
          "_is_return_instruction",
          [](const InstructionHandler& h, const py::object& mnemonic, const py::object& parts) {
            auto mn = arg<std::string>(mnemonic, "mnemonic", "str");
            auto texts = arg<std::vector<std::string>>(parts, "parts", "list");
            // The views point into the strings of `texts`, so that vector has to stay alive and
            // unchanged until the call returns.
            std::vector<std::string_view> views(texts.begin(), texts.end());
            return h._is_return_instruction(mn, views);
          },
          py::arg("mnemonic"), py::arg("parts"))
      .def_property_readonly("_call_instructions",
                             [](const InstructionHandler& h) { return to_list(h.call_instructions()); })
      .def_property_readonly("_branch_instructions",
                             [](const InstructionHandler& h) { return to_list(h.branch_instructions()); })
      .def_property_readonly("_return_instructions",
                             [](const InstructionHandler& h) { return to_list(h.return_instructions()); })
      .def_property_readonly("_register_instructions",
                             [](const InstructionHandler& h) { return to_list(h.register_instructions()); });

  py::class_<TricoreInstructionHandler, InstructionHandler>(m, "TricoreInstructionHandler",
                                                            "Control-transfer kinds of TriCore instructions.")
      .def(py::init<>());
  py::class_<Aarch64InstructionHandler, InstructionHandler>(m, "Aarch64InstructionHandler",
                                                            "Control-transfer kinds of AArch64 instructions.")
      .def(py::init<>());
  py::class_<CortexMInstructionHandler, InstructionHandler>(m, "CortexMInstructionHandler",
                                                            "Control-transfer kinds of Cortex-M Thumb instructions.")
      .def(py::init<>())
      .def_property_readonly("conditions", [](const CortexMInstructionHandler& h) { return to_list(h.conditions()); })
      .def_property_readonly("normalization_pattern", [](const CortexMInstructionHandler&) {
        // Gives Python its own compiled pattern, from the same text and with case ignored as in
        // the C++ regex. Matching in the handler does not go through this object, so it serves
        // only callers who want to look at or use the pattern.
        auto re = py::module_::import("re");
        return re.attr("compile")(py::str(std::string(CortexMInstructionHandler::normalization_pattern)),
                                  re.attr("IGNORECASE"));
      });

  m.def(
      "create_instruction_handler",
      [](const py::object& architecture) {
        // The handler comes back in a unique_ptr, so the Python object owns it. An unknown name
        // throws std::invalid_argument, which pybind11 turns into ValueError.
        return create_instruction_handler(arg<std::string>(architecture, "architecture", "str"));
      },
      py::arg("architecture"), "The instruction handler for an architecture name.");
  // Comes last, when the enum, the classes and the function are all registered.
  pellam::support::py::finish_module(m);
}
