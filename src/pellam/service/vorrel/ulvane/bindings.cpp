// Python module pellam.service.vorrel.ulvane: one bind_<concern>() per bindings_<concern>.cpp.
// Importing it configures no logging.
#include <pybind11/pybind11.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/ulvane/bindings.h"

namespace py = pybind11;
using namespace pellam::ulvane;

namespace pellam::ulvane::bindings {

std::string text(const py::handle& h, const char* func, const char* name) {
  return support::py::text_arg(h, func, name);
}

// Only None becomes nullopt. An empty str stays a present value, so the step can still tell ""
// from an argument that was left out.
std::optional<std::string> text_or_none(const py::handle& h, const char* func, const char* name) {
  if (h.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(h)) support::py::wrong_type(func, name, "str or None", h);
  return h.cast<std::string>();
}

// Python's bool is a subclass of int, so the int test alone would let True through as 1. The bool
// test comes first to turn that into a TypeError. An int that does not fit in 64 bits, such as
// 2**63, makes the cast throw and is not wrapped round.
int64_t whole(const py::handle& h, const char* func, const char* name) {
  if (py::isinstance<py::bool_>(h) || !py::isinstance<py::int_>(h)) support::py::wrong_type(func, name, "int", h);
  return h.cast<int64_t>();
}

}  // namespace pellam::ulvane::bindings

PYBIND11_MODULE(ulvane, m) {
  m.doc() =
      "The combined front end: slice, diff, stack-depth, deps and ostrell in this process.\n"
      "\n"
      "Not bound: callback_fn, which preprocess_elf makes for each call and hands to the\n"
      "symbol extractor. The steps raise the core's VorrelException with the step's message\n"
      "prefix and code; an argument of a wrong type is a TypeError before any work.";
  // The staged files are drisket's LocalFile; the steps' failures the core's VorrelException.
  py::module_::import("pellam.service.vorrel.drisket");
  py::module_::import("pellam.service.vorrel.vorrel");
  m.attr("DEPS_INFO_JSON_FILE_NAME") = DEPS_INFO_JSON_FILE_NAME;
  m.attr("GEN_ELF_FOR_STRIPPED_ELF") = GEN_ELF_FOR_STRIPPED_ELF;
  // The bind calls follow the imports because pybind11 writes each function's signature at def
  // time, and download_file returns a LocalFile, a type that has to be registered by then.
  bindings::bind_staging(m);
  bindings::bind_commands(m);
  bindings::bind_program(m);
  pellam::support::py::finish_module(m);
}
