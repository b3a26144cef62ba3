// Python face of the instruction classifiers and the disassembler. Symbols are taken as
// any objects with `name_id` and `size` (the symbol records), and come back as the very
// objects given, as the keys of the result.
#include <capstone/capstone.h>
#include <pybind11/functional.h>
#include <fmt/format.h>
#include <pybind11/stl.h>

#include "pellam/service/vorrel/vorrel/python/bindings.h"
#include "pellam/service/vorrel/vorrel/disasm/disassembler.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"

namespace pellam::vorrel::bindings {

namespace {

using InsnHolder = std::shared_ptr<Insn>;

// Lets Python pass None where the classifiers take a null pointer. The pointer refers to the
// instruction inside the Python object, so it is good only while that object is alive, which holds
// for the length of a bound call. An object of another type throws.
const Insn* insn_or_null(const py::object& o) {
  if (o.is_none()) return nullptr;
  return &o.cast<const Insn&>();
}

// Insn is registered with a holder to a non-const type, so constness is cast away to share the
// instruction without copying it. Python still cannot alter it, because bind_insn exposes only
// read-only members.
py::object py_insn(const InsnPtr& i) { return py::cast(std::const_pointer_cast<Insn>(i)); }

// Writes the listing lines to a Python text file object.
class PySink : public support::Sink {
 public:
  explicit PySink(py::object f) : f_(std::move(f)) {}
  // The bytes are decoded as UTF-8, so a line that is not valid UTF-8 raises. Each call runs
  // Python code and therefore needs the GIL.
  void write(std::string_view d) override { f_.attr("write")(py::str(d.data(), d.size())); }
  // Does nothing because the file object belongs to the Python caller, who may go on writing to
  // it.
  void close() override {}

 private:
  py::object f_;
};

// objects is keyed by the address of each ELFSymbol record, and map holds the shared pointers that
// keep those records alive. The two have to stay together: without map, the keys could dangle.
struct PySymbols {
  SymbolMap map;
  std::unordered_map<const ELFSymbol*, py::object> objects;
};

PySymbols symbols_from(const py::handle& d, const char* param) {
  if (!py::isinstance<py::dict>(d)) throw py::type_error(std::string("argument '") + param + "' must be a dict");
  PySymbols out;
  for (auto [k, v] : py::reinterpret_borrow<py::dict>(d)) {
    const uint64_t addr = k.cast<uint64_t>();
    // Any object with the two attributes will do. str() is applied to name_id, so a value that is
    // not a string is accepted as its text.
    const std::string name_id = py::str(v.attr("name_id"));
    const uint64_t size = v.attr("size").cast<uint64_t>();
    auto sym = std::make_shared<ELFSymbol>(name_id, name_id, name_id, addr, size, "STB_GLOBAL", "STT_FUNC",
                                           std::nullopt, "", "", false, false, false);
    // This must come before the move below, which leaves sym null. Moving the shared pointer does
    // not move the record, so the key stays right.
    out.objects.emplace(sym.get(), py::reinterpret_borrow<py::object>(v));
    out.map[addr] = std::move(sym);
  }
  return out;
}

// The list is copied into C++ values, so whatever is done to the result does not show in the
// Python list.
std::vector<ElfDisassembler::DataSequences> seqs_from(const py::handle& l, const char* param) {
  if (!py::isinstance<py::list>(l)) throw py::type_error(std::string("argument '") + param + "' must be a list");
  return l.cast<std::vector<ElfDisassembler::DataSequences>>();
}

void bind_insn(py::module_& m) {
  // Registering a type twice makes pybind11 throw at import, so the class is added only if nothing
  // has registered Insn before. In that case the earlier registration, with its own set of
  // members, is the one Python sees.
  if (!py::detail::get_type_info(typeid(Insn))) {
    py::class_<Insn, InsnHolder>(m, "Insn", "One decoded instruction or data word")
        .def_readonly("address", &Insn::address)
        .def_readonly("size", &Insn::size)
        .def_readonly("id", &Insn::id)
        .def_readonly("mnemonic", &Insn::mnemonic)
        .def_readonly("op_str", &Insn::op_str)
        .def_property_readonly("bytes", [](const Insn& i) { return py::bytes(i.bytes); })
        .def_property_readonly("groups",
                               [](const Insn& i) { return std::vector<uint8_t>(i.groups.begin(), i.groups.end()); })
        .def(
            "group", [](const Insn& i, uint8_t g) { return i.in_group(g); },
            "Whether the instruction is in a capstone group.")
        .def("__repr__",
             [](const Insn& i) { return "<Insn 0x" + fmt::format("{:x}", i.address) + ": " + i.text() + ">"; });
  }
}

void bind_elf_instruction(py::module_& m) {
  // Most questions accept None, by way of insn_or_null, so a caller can pass a missing instruction
  // straight on. is_nop and parse_memory_access take a reference, and None raises there.
  py::class_<ElfInstruction>(m, "ElfInstruction", "Questions about decoded instructions, per architecture.")
      .def_static(
          "is_invalid", [](const py::object& insn) { return ElfInstruction::is_invalid(insn_or_null(insn)); },
          py::arg("insn"), "Whether there is no instruction or it did not decode.")
      .def_static(
          "is_nop", [](const Insn& insn, Architecture a) { return ElfInstruction::is_nop(insn, a); }, py::arg("insn"),
          py::arg("architecture"), "Whether the instruction does nothing.")
      .def_static(
          "is_jump",
          [](const py::object& insn, Architecture a) { return ElfInstruction::is_jump(insn_or_null(insn), a); },
          py::arg("insn"), py::arg("architecture"), "Whether the instruction is a jump.")
      .def_static(
          "is_conditional_jump",
          [](const py::object& insn, Architecture a) {
            return ElfInstruction::is_conditional_jump(insn_or_null(insn), a);
          },
          py::arg("insn"), py::arg("architecture"), "Whether the instruction is a conditional jump.")
      .def_static(
          "is_unconditional_jump",
          [](const py::object& insn, Architecture a) {
            return ElfInstruction::is_unconditional_jump(insn_or_null(insn), a);
          },
          py::arg("insn"), py::arg("architecture"), "Whether the instruction is an unconditional jump.")
      .def_static(
          "is_return",
          [](const py::object& insn, Architecture a) { return ElfInstruction::is_return(insn_or_null(insn), a); },
          py::arg("insn"), py::arg("architecture"), "Whether the instruction returns from the function.")
      .def_static(
          "get_mnemonic_stem",
          [](const py::object& insn) { return ElfInstruction::get_mnemonic_stem(insn_or_null(insn)); }, py::arg("insn"),
          "The mnemonic without its condition and width suffixes.")
      .def_static(
          "parse_memory_access",
          [](const Insn& insn, std::optional<InsnType> for_access, bool match_ldr_str) -> py::object {
            auto info = ElfInstruction::parse_memory_access(insn, for_access, match_ldr_str);
            if (!info) return py::none();
            // The C++ result uses empty strings where a register is lacking, which by itself
            // cannot tell "no memory operand" from "operand without that register". The loop below
            // adds that distinction.
            PyInsnInfo out{info->type, info->reg, info->base, info->index, info->disp};
            // A register the memory operand does not name is None; without a
            // memory operand both stay empty.
            for (const auto& op : insn.operands) {
              // An operand with base x1 and no index gives base='x1' and index=None. An
              // instruction without a memory operand never gets past this line, so an empty base
              // or index stays ''.
              if (op.type != CS_OP_MEM) continue;
              if (info->base.empty()) out.base = std::nullopt;
              if (info->index.empty()) out.index = std::nullopt;
            }
            return py::cast(std::move(out));
          },
          py::arg("insn"), py::arg("for_access") = py::none(), py::arg("match_ldr_str") = true,
          "The memory access the instruction makes, as an InsnInfo, else None.")
      .def_static(
          "src_regs", [](const py::object& insn) { return ElfInstruction::src_regs(insn_or_null(insn)); },
          py::arg("insn"), "The registers the instruction reads.")
      .def_static(
          "dst_regs", [](const py::object& insn) { return ElfInstruction::dst_regs(insn_or_null(insn)); },
          py::arg("insn"), "The registers the instruction writes.")
      .def_static("is_raw_bytes", &ElfInstruction::is_raw_bytes, py::arg("insn"),
                  "Whether the entry is a data word rather than an instruction.");
}

void bind_cs_handle(py::module_& m) {
  // The shared_ptr holder matches the type in which disassemble_chunk and detect_data_sequences
  // take the decoder, so one handle can serve many calls.
  py::class_<CsHandle, std::shared_ptr<CsHandle>>(m, "CsHandle", "A capstone decoder with operand detail on")
      .def(py::init<int, int, bool>(), py::arg("cs_arch"), py::arg("cs_mode"), py::arg("skipdata") = false)
      .def_property_readonly("skipdata", &CsHandle::skip_data)
      .def(
          "disasm",
          [](const CsHandle& h, const py::bytes& code, uint64_t address) {
            py::list out;
            // The bytes are copied into a string for decoding. The listed instructions are shared,
            // not copied, and remain usable after the list is gone.
            for (const auto& i : h.disasm(std::string(code), address)) out.append(py_insn(i));
            return out;
          },
          py::arg("code"), py::arg("address"), "The instructions the bytes decode to, starting at address.");
}

void bind_data_sequences(py::class_<ElfDisassembler>& dis) {
  using D = ElfDisassembler;
  // Registered with the disassembler class as its scope, so the Python name is
  // ElfDisassembler.DataSequences.
  py::class_<D::DataSequences>(dis, "DataSequences")
      .def(py::init([](uint64_t beg, uint64_t end, bool symbol) {
             return D::DataSequences{beg, end, symbol};
           }),
           py::arg("beg"), py::arg("end"), py::arg("symbol"))
      .def_readwrite("beg", &D::DataSequences::beg)
      .def_readwrite("end", &D::DataSequences::end)
      .def_readwrite("symbol", &D::DataSequences::symbol)
      .def("__eq__",
           [](const D::DataSequences& a, const py::object& b) {
             // An object of another type compares unequal; without the type test the cast would
             // throw.
             return py::isinstance<D::DataSequences>(b) && a == b.cast<const D::DataSequences&>();
           })
      .def("__repr__", [](const D::DataSequences& d) {
        // The bounds print in decimal, unlike the hex address in the repr of Insn.
        return fmt::format("DataSequences(beg={}, end={}, symbol={})", d.beg, d.end, d.symbol ? "True" : "False");
      });
}

void bind_asm(py::class_<ElfDisassembler>& dis) {
  using D = ElfDisassembler;
  // An Asm counts as true even with no instructions, so "if code:" in Python tells only whether
  // there was a result or None.
  py::class_<D::Asm>(dis, "Asm")
      .def_property_readonly("instructions",
                             [](const D::Asm& a) {
                               // A new list is built on every read. Appending to it does not
                               // change the Asm, and a loop should read the property once and keep
                               // the list.
                               py::list out;
                               for (const auto& i : a.instructions) out.append(py_insn(i));
                               return out;
                             })
      .def_readonly("jump_tables", &D::Asm::jump_tables)
      .def("__bool__", [](const D::Asm&) { return true; });
}

// ElfDisassembler.disassemble: the result is keyed by the very symbol objects given.
py::dict py_disassemble(const py::object& /*elf_file*/, const ElfFileInfo& info, const py::object& relevant_symbols,
                        const py::object& out_asm_file, bool include_unknown, const py::object& scope_symbols,
                        const py::object& expand_scope) {
  using D = ElfDisassembler;
  // This local owns the records that the result's symbols are looked up by, so it has to outlive
  // the whole run.
  PySymbols relevant = symbols_from(relevant_symbols, "relevant_symbols");
  // Accepts a str or any os.PathLike, such as a pathlib.Path, and refuses the rest before any
  // disassembly starts.
  if (!py::isinstance<py::str>(out_asm_file) &&
      !py::isinstance(out_asm_file, py::module_::import("os").attr("PathLike")))
    throw py::type_error("argument 'out_asm_file' must be str");
  const std::string asm_path = support::py::path_arg(out_asm_file, "out_asm_file");
  std::optional<PySymbols> scope;
  // Scope symbols become records of their own, even where the same Python object is also in
  // relevant_symbols. Hence the lookup below has to search both sets.
  if (!scope_symbols.is_none()) scope = symbols_from(scope_symbols, "scope_symbols");
  // The scope's records stand for the same symbols as the relevant ones at their addresses.
  auto object_of = [&](const ELFSymbol& s) -> py::object {
    // The lookup goes by record address, not by name or symbol address. The scope is tried first,
    // then the relevant symbols, and a record found in neither gives None.
    if (scope) {
      auto it = scope->objects.find(&s);
      if (it != scope->objects.end()) return it->second;
    }
    auto it = relevant.objects.find(&s);
    return it == relevant.objects.end() ? py::none() : it->second;
  };
  D::ExpandScope expand;
  // The callback is tested for truth, so None leaves expand empty and no Python code is called
  // during the run.
  if (py::bool_(expand_scope)) {
    // The lambda captures locals by reference, which is sound only because disassemble is called
    // further down in this same function. It must not be stored for later use.
    expand = [&](const ELFSymbol& s, const D::Asm& code) {
      std::vector<uint64_t> out;
      // The code is passed as a copy, so a Python callback may keep it after the original has been
      // moved or freed. The callback may return any iterable of integers; a negative one throws.
      for (auto a : expand_scope(object_of(s), py::cast(code, py::return_value_policy::copy)))
        out.push_back(a.cast<uint64_t>());
      return out;
    };
  }
  // A null scope pointer stands for "no scope given", which is not the same as an empty dict: that
  // passes a pointer to an empty map.
  auto result = D::disassemble(info, relevant.map, asm_path, include_unknown, scope ? &scope->map : nullptr, expand);
  py::dict out;
  for (auto& f : result.functions) {
    // Keys go into an ordinary dict, so the caller's symbol objects must be hashable, and two that
    // compare equal would share one entry, the later replacing the earlier.
    py::object key = object_of(*f.symbol);
    // The code is moved out of the result, which avoids copying its instruction list. A function
    // without code keeps its key with the value None, so callers can tell it from one not
    // processed.
    out[key] = f.code ? py::cast(std::move(*f.code)) : py::none();
  }
  return out;
}

// ElfDisassembler.disassemble_chunk: the listing lines go to a Python file object.
py::object py_disassemble_chunk(const py::object& dis_beg, const py::object& dis_end, const py::object& sec_beg,
                                const py::bytes& sec_data, const std::shared_ptr<CsHandle>& css,
                                Architecture architecture, const py::object& strings, const py::object& data_seqs,
                                const py::object& asm_file, bool include_unknown) {
  using D = ElfDisassembler;
  // The addresses arrive as plain objects so that the TypeError can name the one at fault. A bool
  // passes, being an int in Python, while a negative number gets through here and throws at the
  // cast further down.
  for (auto [v, n] : {std::pair{dis_beg, "dis_beg"}, {dis_end, "dis_end"}, {sec_beg, "sec_beg"}})
    if (!py::isinstance<py::int_>(v)) throw py::type_error(std::string("argument '") + n + "' must be int");
  std::map<uint64_t, std::string> str_map;
  if (!strings.is_none()) {
    if (!py::isinstance<py::dict>(strings)) throw py::type_error("argument 'strings' must be a dict");
    str_map = strings.cast<std::map<uint64_t, std::string>>();
  }
  // Absent strings or data_seqs are treated as empty, not as an error.
  std::vector<D::DataSequences> seqs;
  if (!data_seqs.is_none()) seqs = seqs_from(data_seqs, "data_seqs");
  // The sink lives in this optional so that it lasts through the call below; with no asm_file the
  // pointer passed is null.
  std::optional<PySink> sink;
  if (!asm_file.is_none()) sink.emplace(asm_file);
  std::string data = sec_data;
  // The map and the sequences go in as pointers to local copies, so the caller's dict and list
  // stay unchanged whatever happens to them during the call.
  auto code = D::disassemble_chunk(dis_beg.cast<uint64_t>(), dis_end.cast<uint64_t>(), sec_beg.cast<uint64_t>(), data,
                                   css.get(), architecture, &str_map, &seqs, sink ? &*sink : nullptr, include_unknown);
  // None means that there was no result, which differs from an Asm whose instruction list is
  // empty.
  return code ? py::cast(std::move(*code)) : py::none();
}

void bind_elf_disassembler(py::module_& m) {
  using D = ElfDisassembler;
  py::class_<D> dis(m, "ElfDisassembler", "Disassembles the functions of an ELF, telling code from data.");
  // The nested records are registered before the methods, so they are known by their Python names
  // when the signatures are written.
  bind_data_sequences(dis);
  bind_asm(dis);

  // The decoder is converted to a shared_ptr because that is the holder CsHandle was registered
  // with.
  dis.def_static(
      "make_decoder", [](const ElfFileInfo& info) { return std::shared_ptr<CsHandle>(D::make_decoder(info)); },
      py::arg("elffile_info"), "A capstone decoder for the ELF's architecture.");

  dis.def_static("disassemble", &py_disassemble, py::arg("elf_file"), py::arg("elffile_info"),
                 py::arg("relevant_symbols"), py::arg("out_asm_file") = "", py::arg("include_unknown") = false,
                 py::arg("scope_symbols") = py::none(), py::arg("expand_scope") = py::none(),
                 "Disassembles the relevant functions; the listing goes to out_asm_file when given.");

  dis.def_static("disassemble_chunk", &py_disassemble_chunk, py::arg("dis_beg"), py::arg("dis_end"), py::arg("sec_beg"),
                 py::arg("sec_data"), py::arg("css"), py::arg("architecture"), py::arg("strings") = py::none(),
                 py::arg("data_seqs") = py::none(), py::arg("asm_file") = py::none(),
                 py::arg("include_unknown") = false,
                 "Disassembles one address range of a section, data sequences as data.");

  dis.def_static(
      "marked_data_sequences",
      [](const ElfFileInfo& info, const py::object& relevant_symbols) {
        // The temporary PySymbols lives until the end of this statement, so its map is valid for
        // the whole call.
        return D::marked_data_sequences(info, symbols_from(relevant_symbols, "relevant_symbols").map);
      },
      py::arg("elffile_info"), py::arg("relevant_symbols"), "The data sequences the ELF's mapping symbols mark.");

  dis.def_static(
      "detect_data_sequences",
      [](const ElfFileInfo& info, const std::shared_ptr<CsHandle>& css, const py::object& relevant_symbols) {
        auto symbols = symbols_from(relevant_symbols, "relevant_symbols");
        // Declared outside the branch so that a decoder made here lives until detection has
        // finished; h only borrows it.
        std::unique_ptr<CsHandle> own;
        const CsHandle* h = css.get();
        // Passing None for css arrives as a null pointer and has a decoder made for this one call.
        // A caller with many calls to make can pass its own and save that work.
        if (!h) {
          own = D::make_decoder(info);
          h = own.get();
        }
        return D::detect_data_sequences(info, *h, symbols.map);
      },
      py::arg("elffile_info"), py::arg("css"), py::arg("relevant_symbols"),
      "The data sequences found by decoding the relevant functions.");

  dis.def_static(
      "compare_data_sequences",
      [](const py::object& marked, const py::object& detected) {
        // Both arguments must be lists and are copied. Nothing is returned, so Python gets None
        // and the differences appear only in the log.
        D::compare_data_sequences(seqs_from(marked, "marked"), seqs_from(detected, "detected"));
      },
      py::arg("marked"), py::arg("detected"), "Logs where marked and detected data sequences differ.");
}

}  // namespace

// Insn and CsHandle come before the disassembler, whose methods return or accept them, so that its
// signatures show Python names and not C++ ones.
void bind_disasm(py::module_& m) {
  bind_insn(m);
  bind_elf_instruction(m);
  bind_cs_handle(m);
  bind_elf_disassembler(m);
}

}  // namespace pellam::vorrel::bindings
