// Python module pellam.service.vorrel.pettrice: the report, the whole-tree run and the program.
#include "pellam/service/vorrel/pettrice/bindings.h"
#include "pellam/service/vorrel/support/pyargs.h"

namespace pellam::pettrice::bindings {

void bind_program(py::module_& m) {
  m.def(
      "write_fatbin_report",
      [](const py::object& path, const py::object& fatbin) {
        // Both arguments are checked before the writer starts, and the GIL is held until it
        // returns.
        write_fatbin_report(pellam::support::py::path_arg(path, "path"),
                            record_arg<CudaFatbin>(fatbin, "fatbin", "CudaFatbin"));
      },
      py::arg("path"), py::arg("fatbin"), "Writes the report of a fat binary as a JSON file.");
  m.def(
      "run_cuda_analyser",
      [](const py::object& in, const py::object& out, const py::object& symmap) {
        // Copies the three paths out of Python before the GIL is released for the analysis, which
        // handles the single ELF named by input_path.
        std::string a = pellam::support::py::path_arg(in, "input_path"),
                    b = pellam::support::py::path_arg(out, "output_path"),
                    c = pellam::support::py::path_arg(symmap, "symmap_path");
        py::gil_scoped_release r;
        run_cuda_analyser(a, b, c);
      },
      py::arg("input_path"), py::arg("output_path"), py::arg("symmap_path"),
      "Analyses every fat binary found under input_path and writes the results in output_path.");
  m.def(
      "identify_fatbins",
      [](const py::object& dir) {
        std::string d = pellam::support::py::path_arg(dir, "directory_path");
        // Declared outside the inner block so that the result outlives the GIL release; the dict
        // below can be built only once the GIL is held again.
        std::vector<std::pair<std::string, std::vector<std::string>>> found;
        {
          py::gil_scoped_release r;
          found = identify_fatbins(d);
        }
        py::dict out;
        // Dict keys keep the order of the walk, and each vector of libraries becomes a list.
        for (const auto& [path, libs] : found) out[py::str(path)] = libs;
        return out;
      },
      py::arg("directory_path"), "The fat binaries under a directory, with the libraries each needs.");
  // run() has two overloads, so a lambda picks the one taking a vector.
  pellam::support::py::def_run(
      m, [](const std::vector<std::string>& args) { return run(args); },
      "Runs the pettrice program with these arguments (program name first, as in sys.argv).",
      pellam::support::py::RunArgv::with_program_name);
}

}  // namespace pellam::pettrice::bindings
