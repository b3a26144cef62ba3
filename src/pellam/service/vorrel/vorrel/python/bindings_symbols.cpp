// Python view of the symbol table: ELFSymbol, SymbolManager and the name helpers.
// Symbol names are bytes in the ELF; they reach Python as str decoded from UTF-8 with
// "surrogateescape", so a byte that is not valid UTF-8 survives the round trip back.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/vorrel/python/bindings.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "pellam/service/vorrel/vorrel/symbols/symbols.h"

namespace pellam::vorrel::bindings {

namespace {

// The counterpart of text_in. A byte such as 0xFF, which is never valid UTF-8, becomes the lone
// surrogate U+DCFF, and text_in turns that back into 0xFF. The length is passed, so a zero byte
// does not end the text.
py::str text_out(const std::string& s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
  if (!o) throw py::error_already_set();
  // The decoder returns a new reference. Stealing it hands that reference to the py::str;
  // borrowing would leak one object per call.
  return py::reinterpret_steal<py::str>(o);
}

// Gives the bare class name for error messages, such as "NoneType" or "bytes", in the way Python
// words its own type errors.
std::string type_name_of(const py::handle& h) { return py::str(py::type::handle_of(h).attr("__name__")); }

// Takes str only, so paths and bytes are refused, unlike in text_arg. Surrogates outside U+DC80 to
// U+DCFF stand for no byte, and the encoder raises for them.
std::string text_in(const py::handle& h, const char* param) {
  if (!PyUnicode_Check(h.ptr()))
    throw py::type_error(std::string("argument '") + param + "' must be str, not " + type_name_of(h));
  PyObject* b = PyUnicode_AsEncodedString(h.ptr(), "utf-8", "surrogateescape");
  if (!b) throw py::error_already_set();
  auto bytes = py::reinterpret_steal<py::bytes>(b);
  return bytes.cast<std::string>();
}

// The type check keeps floats from being converted silently. bool is a subclass of int in Python,
// so True passes as 1. A negative value or one of 2**64 and above makes the cast throw.
uint64_t int_in(const py::handle& h, const char* param) {
  if (!PyLong_Check(h.ptr()))
    throw py::type_error(std::string("argument '") + param + "' must be int, not " + type_name_of(h));
  return h.cast<uint64_t>();
}

// Only True and False pass; 1, 0 and None raise. That is stricter than flag_arg, which takes the
// truth of any object.
bool bool_in(const py::handle& h, const char* param) {
  if (!PyBool_Check(h.ptr()))
    throw py::type_error(std::string("argument '") + param + "' must be bool, not " + type_name_of(h));
  // Python has exactly one True object, so comparing pointers is enough once the type is known.
  return h.ptr() == Py_True;
}

// The visibility name, or none for a jump-target placeholder (given as False or None).
std::optional<std::string> visibility_in(const py::handle& h) {
  // True is not a placeholder: it goes on to text_in and raises a TypeError.
  if (h.is_none() || h.ptr() == Py_False) return std::nullopt;
  return text_in(h, "visibility");
}

// Takes any iterable, not just a set, and duplicates collapse. An error names the argument as a
// whole, not the item that was wrong.
std::set<std::string> text_set_in(const py::handle& h, const char* param) {
  std::set<std::string> out;
  for (auto item : py::iter(h)) out.insert(text_in(item, param));
  return out;
}

py::set text_set_out(const std::set<std::string>& s) {
  py::set out;
  for (const auto& t : s) out.add(text_out(t));
  return out;
}

// Written without a leading dot so that it can sit in the binding chain as
// .PELLAM_TEXT_FIELD(name). The field name is turned into both the property name and the name used
// in errors. def_readwrite would not do here: pybind11 decodes std::string as strict UTF-8 and
// raises on other bytes. The namespace property is spelled out because its C++ field has a
// trailing underscore.
#define PELLAM_TEXT_FIELD(FIELD)                                    \
  def_property(                                                     \
      #FIELD, [](const ELFSymbol& s) { return text_out(s.FIELD); }, \
      [](ELFSymbol& s, const py::handle& v) { s.FIELD = text_in(v, #FIELD); })

// SymbolPtr as the holder lets Python and the C++ tables own the same record, so an assignment
// from Python is seen on both sides. The aliases getter is different: it returns a new list, so
// appending to it changes nothing and a whole list has to be assigned.
void bind_elf_symbol(py::module_& m) {
  py::class_<ELFSymbol, SymbolPtr>(m, "ELFSymbol", "One symbol of the analysed ELF")
      .def(py::init([](const py::handle& name, const py::handle& short_name, const py::handle& demangled_name_no_args,
                       const py::handle& addr, const py::handle& size, const py::handle& bind,
                       const py::handle& sym_type, const py::handle& visibility, const py::handle& associated_object,
                       const py::handle& namespace_, const py::handle& generated, const py::handle& is_import,
                       const py::handle& is_rust) {
             // C++ leaves the order of these conversions open. With several wrong arguments, which
             // one the error names is therefore not fixed, but in each case no symbol is created.
             return std::make_shared<ELFSymbol>(
                 text_in(name, "name"), text_in(short_name, "short_name"),
                 text_in(demangled_name_no_args, "demangled_name_no_args"), int_in(addr, "addr"), int_in(size, "size"),
                 text_in(bind, "bind"), text_in(sym_type, "sym_type"), visibility_in(visibility),
                 text_in(associated_object, "associated_object"), text_in(namespace_, "namespace"),
                 bool_in(generated, "generated"), bool_in(is_import, "is_import"), bool_in(is_rust, "is_rust"));
           }),
           py::arg("name"), py::arg("short_name"), py::arg("demangled_name_no_args"), py::arg("addr"), py::arg("size"),
           py::arg("bind"), py::arg("sym_type"), py::arg("visibility"), py::arg("associated_object"),
           py::arg("namespace"), py::arg("generated"), py::arg("is_import"), py::arg("is_rust"))
      .PELLAM_TEXT_FIELD(name)
      .PELLAM_TEXT_FIELD(key)
      .PELLAM_TEXT_FIELD(bind)
      .PELLAM_TEXT_FIELD(type)
      .PELLAM_TEXT_FIELD(short_name)
      .PELLAM_TEXT_FIELD(associated_object)
      .PELLAM_TEXT_FIELD(name_id)
      .PELLAM_TEXT_FIELD(demangled_name)
      .def_property(
          "namespace", [](const ELFSymbol& s) { return text_out(s.namespace_); },
          [](ELFSymbol& s, const py::handle& v) { s.namespace_ = text_in(v, "namespace"); })
      .def_readwrite("addr", &ELFSymbol::addr)
      .def_readwrite("size", &ELFSymbol::size)
      .def_readwrite("generated", &ELFSymbol::generated)
      .def_readwrite("is_import", &ELFSymbol::is_import)
      .def_property(
          "visibility",
          [](const ELFSymbol& s) -> py::object {
            // A missing visibility reads as False, not None. visibility_in accepts False, so a
            // value read from one symbol can be assigned to another unchanged.
            if (!s.visibility) return py::bool_(false);
            return text_out(*s.visibility);
          },
          [](ELFSymbol& s, const py::handle& v) { s.visibility = visibility_in(v); })
      .def_property(
          "aliases", [](const ELFSymbol& s) { return s.aliases; },
          [](ELFSymbol& s, std::vector<SymbolPtr> v) { s.aliases = std::move(v); })
      .def(
          "_uniquify_name",
          [](const ELFSymbol& s, const py::handle& name, bool is_rust, bool keep_hash) {
            return text_out(s._uniquify_name(text_in(name, "name"), is_rust, keep_hash));
          },
          py::arg("name"), py::arg("is_rust"), py::arg("keep_hash") = false)
      .def("_create_symbol_key", [](const ELFSymbol& s) { return text_out(s._create_symbol_key()); })
      .def(
          "_replace_substr_in_names",
          [](ELFSymbol& s, const py::handle& old_substr, const py::handle& new_substr) {
            s._replace_substr_in_names(text_in(old_substr, "old_substr"), text_in(new_substr, "new_substr"));
          },
          py::arg("old_substr"), py::arg("new_substr"))
      .def("__eq__",
           [](const ELFSymbol& a, const py::object& b) {
             // A foreign type compares unequal instead of raising from the cast. Because __eq__ is
             // bound, pybind11 would make symbols unhashable without the explicit __hash__ that
             // follows; the shift there clears the sign bit of the signed result.
             return py::isinstance<ELFSymbol>(b) && a == b.cast<const ELFSymbol&>();
           })
      // Over the address and size only, which never change once a record is built: the
      // Rust re-keying rewrites name_id while records may sit in dictionaries.
      .def("__hash__", [](const ELFSymbol& s) { return static_cast<py::ssize_t>(StableSymbolHash{}(s) >> 1); })
      .def("__repr__", [](const ELFSymbol& s) {
        // Formatting is left to Python, so the name is quoted and escaped by repr. Address 4096
        // and size 32 give ELFSymbol('main', addr=0x1000, size=32).
        return py::str("ELFSymbol({!r}, addr={:#x}, size={})").format(text_out(s.name), s.addr, s.size);
      });
}

// Most members are wrapped in lambdas for one reason: names must pass through text_in and text_out
// to keep their raw bytes. Members without text, such as is_rust and get_section_alignment, are
// bound directly.
void bind_symbol_manager(py::module_& m) {
  py::class_<SymbolManager, std::shared_ptr<SymbolManager>>(m, "SymbolManager", "The symbol table of one ELF")
      .def(py::init([](const py::object& elf, const py::object& elf_debug, const py::handle& symbol_prefix,
                       const py::object& elffile_info, const py::handle& caller_demangles) {
             // The prefix and the flag are checked before either file is opened, so a wrong
             // argument costs no reading.
             std::string prefix = text_in(symbol_prefix, "symbol_prefix");
             bool demangles = bool_in(caller_demangles, "caller_demangles");
             // Stays null when no info is given. Otherwise the manager shares ownership with the
             // Python object. It is const here, and the elffile_info property casts that away
             // because the class is registered with a non-const pointer.
             std::shared_ptr<const ElfFileInfo> info;
             if (!elffile_info.is_none()) info = elffile_info.cast<std::shared_ptr<ElfFileInfo>>();
             auto reader = reader_from(elf, "elf", "invalid elf file in symbol manager");
             // None is the default here and yields a null reader, meaning no separate debug file.
             // Both inputs share one error text.
             auto debug_reader = reader_from(elf_debug, "elf_debug", "invalid elf file in symbol manager");
             // All inputs are C++ values from here on, so the table can be built while other
             // Python threads run.
             py::gil_scoped_release release;
             return std::make_shared<SymbolManager>(reader, debug_reader, prefix, info, demangles);
           }),
           py::arg("elf"), py::arg("elf_debug") = py::none(), py::arg("symbol_prefix") = "",
           py::arg("elffile_info") = py::none(), py::arg("caller_demangles") = false)
      .def_property_readonly("elf_symbols",
                             [](const SymbolManager& sm) {
                               // Each access builds a new dictionary keyed by address. Adding or
                               // removing entries does not reach the manager, but the values are
                               // the shared symbols themselves, so changing one does.
                               py::dict out;
                               for (const auto& [addr, sym] : sm.elf_symbols) out[py::int_(addr)] = py::cast(sym);
                               return out;
                             })
      .def_property_readonly("mangled_to_demangled",
                             [](const SymbolManager& sm) {
                               // Sorted, so that the Python view is reproducible.
                               std::map<std::string, std::pair<std::string, std::string>> sorted(
                                   sm.mangled_to_demangled.begin(), sm.mangled_to_demangled.end());
                               // Python dictionaries keep insertion order, so filling this one
                               // from the sorted map carries the order over. The sort is by the
                               // raw bytes of the key.
                               py::dict out;
                               for (const auto& [k, v] : sorted)
                                 out[text_out(k)] = py::make_tuple(text_out(v.first), text_out(v.second));
                               return out;
                             })
      .def_property_readonly("symbol_prefix", [](const SymbolManager& sm) { return text_out(sm.symbol_prefix); })
      .def_property_readonly(
          "elffile_info", [](const SymbolManager& sm) { return std::const_pointer_cast<ElfFileInfo>(sm.elffile_info); })
      .def_property_readonly("rust_undefined", [](const SymbolManager& sm) { return text_set_out(sm.rust_undefined); })
      .def_readonly("is_rust", &SymbolManager::is_rust)
      .def_property_readonly("rust_hashed_keys",
                             [](const SymbolManager& sm) { return text_set_out(sm.rust_hashed_keys); })
      .def_property_readonly("rust_keys_in_effect",
                             [](const SymbolManager& sm) { return text_set_out(sm.rust_keys_in_effect); })
      .def("rust_members", &SymbolManager::rust_members, "The symbols built from Rust.")
      .def(
          "_rekey_rust", [](SymbolManager& sm, const py::object& also) { sm._rekey_rust(text_set_in(also, "also")); },
          py::arg("also") = py::tuple())
      .def_static(
          "share_rust_keys",
          [](py::args managers) {
            // These are plain pointers: the managers belong to the Python objects in the argument
            // tuple, which stays alive for the whole call.
            std::vector<SymbolManager*> ms;
            for (auto h : managers) ms.push_back(py::cast<SymbolManager*>(h));
            SymbolManager::share_rust_keys(ms);
          },
          "Makes the managers' Rust names unique across all of them.")
      .def("get_section_alignment", &SymbolManager::get_section_alignment, py::arg("section_index"),
           "The alignment of a section of the ELF.")
      .def_static(
          "_is_operator_keyword",
          [](const py::handle& text) { return SymbolManager::_is_operator_keyword(text_in(text, "text")); },
          py::arg("text"))
      .def_static(
          "_strip_function_params",
          [](const py::handle& demangled) {
            return text_out(SymbolManager::_strip_function_params(text_in(demangled, "demangled")));
          },
          py::arg("demangled"))
      .def(
          "get_demangled_name",
          [](const SymbolManager& sm, const py::handle& mangled_name, const py::handle& no_args) {
            // no_args has to be a real bool; passing 0 or 1 raises a TypeError.
            return text_out(sm.get_demangled_name(text_in(mangled_name, "mangled_name"), bool_in(no_args, "no_args")));
          },
          py::arg("mangled_name"), py::arg("no_args") = true,
          "The demangled name, without the parameter list when no_args.")
      .def(
          "get_prefixed_symbol_name",
          [](const SymbolManager& sm, const py::handle& symbol) {
            return text_out(sm.get_prefixed_symbol_name(text_in(symbol, "symbol")));
          },
          py::arg("symbol"), "The symbol name with the manager's symbol prefix.");
}

// The name helpers of the symbol section, as module functions.
void bind_name_helpers(py::module_& m) {
  m.def(
      "get_matching_symbol_names",
      [](const py::handle& symbol_name) {
        // The names are all computed before the function returns.
        py::list out;
        for (const auto& n : get_matching_symbol_names(text_in(symbol_name, "symbol_name"))) out.append(text_out(n));
        // The caller gets an iterator, not the list: it can be walked once and has no len(). It
        // keeps the list alive by itself.
        return py::iter(out);
      },
      py::arg("symbol_name"), "The names a symbol name may be found under in the symbol table.");
  m.def(
      "normalize_rust_symbol",
      [](const py::handle& symbol_name, bool keep_hash) {
        return text_out(normalize_rust_symbol(text_in(symbol_name, "symbol_name"), keep_hash));
      },
      py::arg("symbol_name"), py::arg("keep_hash") = false,
      "A Rust symbol name in its usual form, with or without its hash.");
  m.def(
      "disambiguate_rust_names",
      [](const py::object& names, const py::object& also) {
        // Names go into a vector, so their order and any duplicates reach the C++ function,
        // whereas also is reduced to a set.
        std::vector<std::string> ns;
        for (auto item : py::iter(names)) ns.push_back(text_in(item, "names"));
        auto [keys, colliding] = disambiguate_rust_names(ns, text_set_in(also, "also"));
        // The result is a pair: a dictionary from each name to its key, and the set of names that
        // collided. Both are new Python objects.
        py::dict map;
        for (const auto& [k, v] : keys) map[text_out(k)] = text_out(v);
        return py::make_tuple(map, text_set_out(colliding));
      },
      py::arg("names"), py::arg("also") = py::tuple(), "Short unique keys for Rust names, and the names that collide.");
  m.def(
      "disambiguate_rust_name_ids",
      [](const py::handle& members, const py::object& also, const py::object& externs) {
        // Only a list is accepted, so a generator or a tuple raises here, before any symbol is
        // touched.
        if (!py::isinstance<py::list>(members))
          throw py::type_error("argument 'members' must be list, not " + type_name_of(members));
        std::vector<SymbolPtr> ms;
        // Each cast copies the shared pointer, not the symbol. The names are therefore changed on
        // the very records the caller holds, and the list itself is left as it was.
        for (auto item : members) ms.push_back(py::cast<SymbolPtr>(item));
        std::vector<std::string> ex;
        // externs keeps its order and duplicates, unlike also. All three arguments are converted
        // before the call, so a wrong item leaves the symbols unchanged.
        for (auto item : py::iter(externs)) ex.push_back(text_in(item, "externs"));
        return text_set_out(disambiguate_rust_name_ids(ms, text_set_in(also, "also"), ex));
      },
      py::arg("members"), py::arg("also") = py::tuple(), py::arg("externs") = py::tuple(),
      "Gives the Rust symbols unique names; returns the names that needed their hash.");
}

}  // namespace

// ELFSymbol is registered first, so that pybind11 can write its Python name in the signatures of
// later functions that take or return it.
void bind_symbols(py::module_& m) {
  bind_elf_symbol(m);
  bind_symbol_manager(m);
  bind_name_helpers(m);
}

}  // namespace pellam::vorrel::bindings
