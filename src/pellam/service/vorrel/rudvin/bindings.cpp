// Python module pellam.service.vorrel.rudvin.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/rudvin/plt.h"
#include "pellam/service/vorrel/support/elf_reader.h"

namespace py = pybind11;
using pellam::rudvin::PLTStubEntry;
using pellam::support::ElfReader;
using pellam::support::ElfSymbolEntry;

namespace {

// Names the Python class of a rejected argument for the TypeError messages of the two converters
// below.
std::string type_name(const py::handle& h) { return py::str(py::type::handle_of(h).attr("__name__")); }

// None becomes nullopt. PyLong_Check also passes subclasses of int, so True is taken as 1. A float
// or a str is refused with a TypeError that names the parameter.
std::optional<int> opt_int_arg(const py::handle& h, const char* param) {
  if (h.is_none()) return std::nullopt;
  if (!PyLong_Check(h.ptr()))
    throw py::type_error(std::string("argument '") + param + "' must be int or None, not " + type_name(h));
  return h.cast<int>();
}

// The order of the tests decides the meaning: bytes are the ELF image itself, a str is a path,
// then come path objects, then anything with a `path` attribute. The last kind is opened afresh
// from that path, so the state of the caller's own open object plays no part.
std::shared_ptr<ElfReader> elf_from(const py::handle& h) {
  if (py::isinstance<py::bytes>(h)) return ElfReader::from_memory(h.cast<std::string>(), "<bytes>");
  if (py::isinstance<py::str>(h)) return ElfReader::open(h.cast<std::string>());
  if (py::hasattr(h, "__fspath__")) return ElfReader::open(py::str(h.attr("__fspath__")()));
  if (py::hasattr(h, "path")) return ElfReader::open(py::str(h.attr("path")));
  throw py::type_error("argument 'elf' must be a path, bytes or an open ELF file, not " + type_name(h));
}

// Collects the records of one call so that they can be handed to a Python logger afterwards.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view of the message being logged, so it is copied to outlive this
    // call. It is the bare text, without the time and level a formatter would add.
    records.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

}  // namespace

PYBIND11_MODULE(rudvin, m) {
  m.doc() = "PLT stubs of dynamically linked ELF files matched to their dynamic symbols";

  pellam::support::py::translate_errors(pellam::support::py::raise_as<pellam::support::ElfError>{PyExc_ValueError});

  // Module-local: other modules may bind the same reader type.
  py::class_<ElfSymbolEntry>(m, "Symbol", py::module_local(), "A dynamic symbol table entry.")
      .def_readonly("name", &ElfSymbolEntry::name)
      .def_readonly("index", &ElfSymbolEntry::index)
      .def_readonly("value", &ElfSymbolEntry::value)
      .def_readonly("size", &ElfSymbolEntry::size)
      .def_readonly("type", &ElfSymbolEntry::type)
      .def_readonly("bind", &ElfSymbolEntry::bind)
      .def_readonly("visibility", &ElfSymbolEntry::visibility)
      .def_readonly("shndx", &ElfSymbolEntry::shndx)
      .def_readonly("version", &ElfSymbolEntry::version)
      .def_readonly("version_hidden", &ElfSymbolEntry::version_hidden)
      .def("__getitem__",
           [](const ElfSymbolEntry& s, const std::string& key) -> py::object {
             // Subscripts know these three keys only; any other raises KeyError, even one that
             // exists as an attribute, such as "name".
             if (key == "st_value") return py::int_(s.value);
             if (key == "st_size") return py::int_(s.size);
             if (key == "st_shndx") return py::int_(s.shndx);
             throw py::key_error(key);
           })
      .def("__eq__",
           [](const ElfSymbolEntry& a, const py::object& o) {
             // A foreign type compares unequal instead of raising.
             if (!py::isinstance<ElfSymbolEntry>(o)) return false;
             const auto& b = o.cast<const ElfSymbolEntry&>();
             // type, bind, visibility and version_hidden take no part, so symbols differing only
             // there are equal.
             return a.index == b.index && a.name == b.name && a.value == b.value && a.size == b.size &&
                    a.shndx == b.shndx && a.version == b.version;
           })
      .def("__repr__", [](const ElfSymbolEntry& s) { return "Symbol('" + s.name + "')"; });

  py::class_<PLTStubEntry>(m, "PLTStubEntry", "One PLT stub: address, slot size and the symbol it calls.")
      .def(py::init([](uint64_t addr, uint64_t size, const ElfSymbolEntry& symbol) {
             return PLTStubEntry{addr, size, symbol};
           }),
           py::arg("addr"), py::arg("size"), py::arg("symbol"))
      .def_readwrite("addr", &PLTStubEntry::addr)
      .def_readwrite("size", &PLTStubEntry::size)
      .def_readwrite("symbol", &PLTStubEntry::symbol)
      .def("__eq__",
           [](const PLTStubEntry& a, const py::object& o) {
             if (!py::isinstance<PLTStubEntry>(o)) return false;
             const auto& b = o.cast<const PLTStubEntry&>();
             // Looser than Symbol's own equality: index and name stand for the symbol, so a
             // differing value or version goes unnoticed here.
             return a.addr == b.addr && a.size == b.size && a.symbol.index == b.symbol.index &&
                    a.symbol.name == b.symbol.name;
           })
      .def("__repr__", [](const PLTStubEntry& e) {
        // The address is printed in decimal: a stub at 0x1020 shows as addr=4128.
        return "PLTStubEntry(addr=" + std::to_string(e.addr) + ", size=" + std::to_string(e.size) + ", symbol='" +
               e.symbol.name + "')";
      });

  m.def(
      "get_dyn_elf_symbols",
      [](const py::object& elf, const py::object& cs_arch, const py::object& cs_mode, const py::object& logger) {
        // Both values are checked for type before the ELF is opened, but the matcher takes
        // architecture and mode from the ELF, so they never alter the result.
        auto arch = opt_int_arg(cs_arch, "cs_arch");
        auto mode = opt_int_arg(cs_mode, "cs_mode");
        auto reader = elf_from(elf);
        std::vector<PLTStubEntry> entries;
        if (logger.is_none()) {
          // The arguments are plain C++ values by now, so the matching needs no interpreter lock
          // and other Python threads can run. The lock is back at the end of this block, before
          // the entries are converted.
          py::gil_scoped_release release;
          entries = pellam::rudvin::get_dyn_elf_symbols(*reader, arch, mode, nullptr);
        } else {
          // A Python logger must not be called without the interpreter lock, so messages are
          // gathered here during the matching and passed on afterwards.
          auto sink = std::make_shared<CaptureSink>();
          auto capture = std::make_shared<spdlog::logger>("rudvin.capture", sink);
          // spdlog loggers start at info, which would drop debug messages such as the count of
          // relocations without a symbol.
          capture->set_level(spdlog::level::trace);
          std::exception_ptr failure;
          {
            py::gil_scoped_release release;
            try {
              entries = pellam::rudvin::get_dyn_elf_symbols(*reader, arch, mode, capture);
            } catch (...) {
              // Held back so that the messages logged before the failure still reach the caller's
              // logger ahead of the exception.
              failure = std::current_exception();
            }
          }
          for (const auto& [level, text] : sink->records) {
            // Critical falls under "error" and trace under "debug".
            const char* method = level >= spdlog::level::err    ? "error"
                                 : level == spdlog::level::warn ? "warning"
                                 : level == spdlog::level::info ? "info"
                                                                : "debug";
            logger.attr(method)(text);
          }
          if (failure) std::rethrow_exception(failure);
        }
        // The list is complete before the iterator is made, so errors surface at the call and not
        // during iteration. The iterator can be walked once.
        return py::iter(py::cast(entries));
      },
      py::arg("elf"), py::arg("cs_arch"), py::arg("cs_mode"), py::arg("logger"),
      "The ELF's PLT stubs, each with the dynamic symbol it calls.");
  pellam::support::py::finish_module(m);
}
