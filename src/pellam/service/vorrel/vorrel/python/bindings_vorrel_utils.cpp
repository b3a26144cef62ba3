// Python face of VorrelUtils: the vorrel program's path, compression, logger and number helpers.
#include <capstone/capstone.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/vorrel/core/vorrel_utils.h"
#include "pellam/service/vorrel/vorrel/python/bindings.h"

namespace pellam::vorrel::bindings {

// Binds the helpers as static methods; no constructor is bound, so the Python class only serves to
// group them. The lambdas take plain Python objects and check them one by one, passing on the
// argument's name where an error should show it.
void bind_vorrel_utils(py::module_& m) {
  py::class_<VorrelUtils> utils(m, "VorrelUtils",
                                "Helpers of the vorrel program: paths, compression, loggers and numbers.");
  utils.def_static(
      "validate_file_path",
      [](py::object file_path) { return VorrelUtils::validate_file_path(text_arg(file_path, "file_path")); },
      py::arg("file_path") = "", "Whether the path names an existing regular file.");
  utils.def_static(
      "compress_csv_file",
      [](py::object input_file_path, py::object remove_original) {
        // Both arguments become C++ values while the GIL is still held, because no Python object
        // may be touched after the release. The lock is taken again when release goes out of
        // scope, also when an exception leaves the call.
        std::string path = text_arg(input_file_path, "input_file_path");
        bool remove = flag_arg(remove_original);
        py::gil_scoped_release release;
        VorrelUtils::compress_csv_file(path, remove);
      },
      py::arg("input_file_path") = "", py::arg("remove_original") = false,
      "Writes a gzip copy of a CSV file beside it, removing the original when asked.");
  utils.def_static(
      "setup_other_loggers",
      [](py::object internal_loggers_level) {
        // In Python bool is a subclass of int, so True would pass the first test and has to be
        // refused by the second.
        if (!py::isinstance<py::int_>(internal_loggers_level) || py::isinstance<py::bool_>(internal_loggers_level))
          support::py::wrong_type("internal_loggers_level", "int", internal_loggers_level);
        int level = internal_loggers_level.cast<int>();
        // Level 0 is Python's NOTSET and is passed on as nullopt, not as a level of its own.
        VorrelUtils::setup_other_loggers(level == 0 ? std::nullopt
                                                    : std::optional(support::level_from_python_number(level)));
      },
      py::arg("internal_loggers_level"),
      "Quiets the libraries' loggers and sets the DWARF reader's level (0: follow its ancestors).");
  utils.def_static(
      "get_elf_prefix", [](py::object elf_file) { return VorrelUtils::get_elf_prefix(text_arg(elf_file, "elf_file")); },
      py::arg("elf_file"), "The prefix of generated names for this ELF, made from its file name.");
  utils.def_static(
      "convert_twos_complement",
      [](py::object number) -> py::object {
        if (!py::isinstance<py::int_>(number)) support::py::wrong_type("number", "int", number);
        // Python integers have no width: the rule is applied to the exact value.
        py::int_ n(number);
        if (n.attr("__ge__")(0).cast<bool>()) return n;
        // bit_length() ignores the sign, so one more bit is added for it. For -5 it gives 3, so
        // bits is 4, the modulus is 16 and the result is 16 - 5 = 11, binary 1011.
        int bits = n.attr("bit_length")().cast<int>() + 1;
        py::object modulus = py::int_(1).attr("__lshift__")(bits);
        return modulus.attr("__add__")(n).attr("__mod__")(modulus);
      },
      py::arg("number"), "A negative number as the unsigned reading of its two's-complement form; others unchanged.");
  utils.def_static(
      "get_imm",
      [](py::object op, py::object as_is) -> py::object {
        // None, or an object that lacks one of the two attributes, gives 0 instead of an
        // AttributeError.
        if (op.is_none() || !py::hasattr(op, "type") || !py::hasattr(op, "imm")) return py::int_(0);
        py::object op_type = op.attr("type");
        if (!op_type.equal(py::int_(static_cast<int>(CS_OP_IMM)))) return py::int_(0);
        py::object imm = op.attr("imm");
        if (flag_arg(as_is) || imm.attr("__ge__")(0).cast<bool>()) return imm;
        // Looked up through the Python module at call time, so a convert_twos_complement replaced
        // on the Python class is the one that runs.
        return py::module_::import(MODULE_NAME).attr("VorrelUtils").attr("convert_twos_complement")(imm);
      },
      py::arg("op"), py::arg("as_is") = false,
      "The immediate of a capstone operand (0 for any other operand), unsigned unless as_is.");
  utils.def_static(
      "load_deps_info",
      [](py::object filename) -> py::object {
        std::string path = text_arg(filename, "filename");
        // Declared outside the block so that it outlives the release: the file is loaded without
        // the GIL, and the dict is built only once the GIL is held again.
        std::optional<DepsInfo> deps;
        {
          py::gil_scoped_release release;
          deps = VorrelUtils::load_deps_info(path);
        }
        if (!deps) return py::none();
        return deps_info_dict(*deps);
      },
      py::arg("filename"), "The dependency information a JSON file holds, else None.");
}

}  // namespace pellam::vorrel::bindings
