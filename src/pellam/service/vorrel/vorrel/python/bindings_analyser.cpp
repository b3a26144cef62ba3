// Python view of the analyser and of the model it builds.
#include <pybind11/stl.h>

#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/disasm/instruction.h"
#include "pellam/service/vorrel/vorrel/output/segment.h"
#include "pellam/service/vorrel/vorrel/python/bindings.h"

namespace pellam::vorrel::bindings {

namespace {

// Gives Python the analyser, read-only views of the model it builds, execution-path segments and
// two block checks. Constructor arguments arrive as raw Python handles and are checked or coerced
// one by one into an ElfAnalyser::Params while the GIL is held; creating the analyser and running
// get_elf_data then happen with the GIL released. The resulting CustomElfData is read through
// views that build fresh dicts and lists around shared block objects. After cleanup() the analyser
// object still exists, but the members wrapped in unless_cleaned read as None.
std::string type_name_of(const py::handle& h) { return py::str(py::type::handle_of(h).attr("__name__")); }

// Raises the TypeError shared by the hand-written checks: use_angr=1 gives "argument 'use_angr'
// must be bool or None, not int". Being noreturn, it lets a caller go straight on to the cast that
// relies on the check.
[[noreturn]] void wrong_type(const char* param, const char* expected, const py::handle& h) {
  throw py::type_error(std::string("argument '") + param + "' must be " + expected + ", not " + type_name_of(h));
}

// Strict on purpose, unlike the str() conversions in params_from: None or a number raises
// TypeError instead of turning into the text "None" or "3". A member of a str-based enum passes,
// since it is a str.
std::string text_in(const py::handle& h, const char* param) {
  if (!py::isinstance<py::str>(h)) wrong_type(param, "str", h);
  return h.cast<std::string>();
}

// A path: str or os.PathLike.
std::string path_in(const py::handle& h, const char* param) {
  // os.PathLike is tested through Python's isinstance, so an object whose class defines __fspath__
  // passes without inheriting from it. Testing here keeps the error wording the same as for text
  // arguments.
  if (!py::isinstance<py::str>(h) && !py::isinstance(h, py::module_::import("os").attr("PathLike")))
    wrong_type(param, "str", h);
  return support::py::path_arg(h, param);
}

// Flags follow Python truthiness and need not be bool: None, 0 and an empty list give false, while
// the text "no" gives true.
bool truth(const py::handle& h) { return PyObject_IsTrue(h.ptr()) == 1; }

// Turns the core's marker for an unresolved address into -1, which no real address can equal
// because the others stay non-negative: 0x1000 comes out as 4096, and an address with its top bit
// set comes out as a large positive int.
py::object addr_out(uint64_t a) { return a == UNRESOLVED_ADDRESS ? py::int_(-1) : py::int_(a); }

// Runs with the GIL held, as it reads Python objects throughout. The parameters share one type, so
// the compiler cannot notice two of them swapped: their order must match the call in the
// ElfAnalyser constructor, whose own order must match its py::arg list. Checks run from top to
// bottom, so with several bad arguments the first one here is the one reported.
ElfAnalyser::Params params_from(const py::handle& elf_file_path, const py::handle& elf_debug_file_path,
                                const py::handle& filter_functions, const py::handle& symbol_prefix,
                                const py::handle& provided_architecture, const py::handle& compress_out_csv,
                                const py::handle& use_angr, const py::handle& allow_stripped,
                                const py::handle& include_unknown, const py::handle& show_progress,
                                const py::handle& dump_cfg, const py::handle& cfg_dir, const py::handle& deps_info,
                                const py::handle& out_asm_file, const py::handle& resolve_indirect_jumps,
                                const py::handle& indirect_jumps_timeout, const py::handle& scope_functions,
                                const py::handle& caller_demangles) {
  // Starts from the defaults of Params. Where None is passed for provided_architecture, use_angr,
  // deps_info or scope_functions, the default stays in place.
  ElfAnalyser::Params p;
  p.elf_file_path = path_in(elf_file_path, "elf_file_path");
  p.elf_debug_file_path = path_in(elf_debug_file_path, "elf_debug_file_path");
  p.filter_functions = truth(filter_functions);
  p.symbol_prefix = text_in(symbol_prefix, "symbol_prefix");
  // Handed on unchecked; an Architecture member is its text.
  if (!provided_architecture.is_none()) p.provided_architecture = py::str(provided_architecture).cast<std::string>();
  // For text, the characters themselves replace the str() result from above. The two can differ
  // for a member of a str-based enum, where str() may give the class and member name instead of
  // the value. An object that is not text keeps its str() form.
  if (py::isinstance<py::str>(provided_architecture))
    p.provided_architecture = provided_architecture.cast<std::string>();
  p.compress_out_csv = truth(compress_out_csv);
  // None is a third state beside True and False, so this flag does not go through truth(), which
  // would turn None into false. Only a real bool is taken.
  if (!use_angr.is_none()) {
    if (!py::isinstance<py::bool_>(use_angr)) wrong_type("use_angr", "bool or None", use_angr);
    p.use_angr = use_angr.cast<bool>();
  }
  p.allow_stripped = truth(allow_stripped);
  p.include_unknown = truth(include_unknown);
  p.show_progress = truth(show_progress);
  p.dump_cfg = truth(dump_cfg);
  p.cfg_dir = path_in(cfg_dir, "cfg_dir");
  // An empty dict is not the same as None: it sets an empty mapping, while None leaves the field
  // alone. The entries are copied, so later changes to the caller's dict do not reach the
  // analyser.
  if (!deps_info.is_none()) {
    if (!py::isinstance<py::dict>(deps_info)) wrong_type("deps_info", "dict or None", deps_info);
    DepsInfo deps;
    // reinterpret_borrow only adds a reference and checks nothing, which is why the isinstance
    // tests on the outer and inner values must come first.
    for (auto [elf_name, imports] : py::reinterpret_borrow<py::dict>(deps_info)) {
      // The message names the whole argument although an inner value is at fault: {"a.so": 3}
      // gives "argument 'deps_info' must be a dict of dicts, not int".
      if (!py::isinstance<py::dict>(imports)) wrong_type("deps_info", "a dict of dicts", imports);
      // Indexing creates the entry before the inner loop runs, so an ELF with an empty dict of
      // imports is still recorded. Keys are compared as text, so 1 and "1" land in the same entry.
      auto& m = deps[py::str(elf_name).cast<std::string>()];
      // Symbols and libraries are taken by their str() form and not rejected for their type; a
      // library given as None is stored as the text "None".
      for (auto [sym, lib] : py::reinterpret_borrow<py::dict>(imports))
        m[py::str(sym).cast<std::string>()] = py::str(lib).cast<std::string>();
    }
    p.deps_info = std::move(deps);
  }
  p.out_asm_file = path_in(out_asm_file, "out_asm_file");
  p.resolve_indirect_jumps = truth(resolve_indirect_jumps);
  // Python's bool is a kind of int, so True passes here and becomes 1. None is refused, and an int
  // that does not fit in 64 signed bits fails in the cast below.
  if (!py::isinstance<py::int_>(indirect_jumps_timeout))
    wrong_type("indirect_jumps_timeout", "int", indirect_jumps_timeout);
  p.indirect_jumps_timeout = indirect_jumps_timeout.cast<int64_t>();
  // Only a list is taken; a tuple or set raises TypeError. An empty list still sets the field,
  // which keeps it distinct from None.
  if (!scope_functions.is_none()) {
    if (!py::isinstance<py::list>(scope_functions)) wrong_type("scope_functions", "list or None", scope_functions);
    std::vector<std::string> names;
    // Each name must be real text. The error gives the argument's name, not the position of the
    // bad item.
    for (auto item : scope_functions) names.push_back(text_in(item, "scope_functions"));
    p.scope_functions = std::move(names);
  }
  p.caller_demangles = truth(caller_demangles);
  return p;
}

// A member that cleanup() empties reads as None afterwards.
template <typename F>
auto unless_cleaned(F get) {
  // Wraps a getter so that the cleaned state is tested at each read, not once at binding time. The
  // explicit return type is needed because the two returns have different types. The getters
  // passed in return by value, so Python gets its own copy and holds nothing that cleanup() could
  // pull away.
  return [get](const ElfAnalyser& a) -> py::object {
    if (a.is_cleaned()) return py::none();
    return py::cast(get(a));
  };
}

// The model hands out pointers to const blocks, but the Python class is held by a shared_ptr to a
// non-const one, so the const is dropped to match. Ownership is shared: a block kept by Python
// outlives the record it came from. The class offers only read-only members, which keeps the model
// unchanged despite the cast.
py::object block_out(const BlockPtr& b) { return py::cast(std::const_pointer_cast<CustomElfBlock>(b)); }

// Serves both the call_graph property and get_callgraph(). A new dict is built at each call, so
// changing it leaves the model as it was, and a loop should fetch it once.
py::dict call_graph_dict(const CustomElfData& d) {
  py::dict out;
  for (const auto& [caller, callees] : d.call_graph) out[py::str(caller)] = py::cast(callees);
  return out;
}

// pybind11 throws when a C++ type is registered twice, which would make the import fail. Each
// class is tested by itself, so the model's section may bind some of them and leave the rest to
// this function.
void bind_model_views(py::module_& m) {
  // The model classes may be bound by the model's own section; bind them here only when not.
  if (!py::detail::get_type_info(typeid(CustomElfBlock))) {
    // The shared_ptr holder is what allows block_out to pass blocks to Python and block_path to
    // take them back without copying. With no constructor bound, Python can only receive blocks,
    // not make them.
    py::class_<CustomElfBlock, std::shared_ptr<CustomElfBlock>>(
        m, "CustomElfBlock", "One basic block of a function: its address range and instructions.")
        .def_readonly("start_addr", &CustomElfBlock::start_addr)
        .def_readonly("end_addr", &CustomElfBlock::end_addr)
        .def_readonly("size", &CustomElfBlock::size)
        .def_readonly("is_natural", &CustomElfBlock::is_natural)
        .def_readonly("within_symbol", &CustomElfBlock::within_symbol)
        .def_property_readonly("instructions", [](const CustomElfBlock& b) {
          // Each instruction becomes a plain (address, size, mnemonic, op_str) tuple, not an Insn
          // object. The list is rebuilt at every read of the property, so keep it in a variable
          // when looping by index.
          py::list out;
          for (const auto& i : b.instructions) out.append(py::make_tuple(i->address, i->size, i->mnemonic, i->op_str));
          return out;
        });
  }
  if (!py::detail::get_type_info(typeid(CustomElfSymbolData))) {
    py::class_<CustomElfSymbolData, SymbolDataPtr>(
        m, "CustomElfSymbolData", "What the analysis found for one symbol: its blocks, callees and source.")
        .def_readonly("symbol", &CustomElfSymbolData::symbol)
        .def_property_readonly("blocks",
                               [](const CustomElfSymbolData& d) {
                                 // The dict is new at each read, but its values are the record's
                                 // own blocks, shared through block_out.
                                 py::dict out;
                                 for (const auto& [a, b] : d.blocks) out[py::int_(a)] = block_out(b);
                                 return out;
                               })
        .def_property_readonly("call_graph",
                               [](const CustomElfSymbolData& d) {
                                 py::dict out;
                                 for (const auto& [a, targets] : d.call_graph) {
                                   // A set, so targets that become equal merge: a call to 0x1000
                                   // and an unresolved one give {4096, -1}. The key is the plain
                                   // address and does not go through addr_out.
                                   py::set s;
                                   for (uint64_t t : targets) s.add(addr_out(t));
                                   out[py::int_(a)] = s;
                                 }
                                 return out;
                               })
        .def_property_readonly("control_flow_edges",
                               [](const CustomElfSymbolData& d) {
                                 // Flattens the graph into (from, to) pairs: a node with
                                 // successors a and b gives two tuples. A node without successors
                                 // appears only as the target of others, or not at all if it is
                                 // isolated, so the list cannot stand in for the set of nodes.
                                 py::list out;
                                 for (uint64_t n : d.control_flow_graph.nodes())
                                   for (uint64_t s : d.control_flow_graph.successors(n))
                                     out.append(py::make_tuple(addr_out(n), addr_out(s)));
                                 return out;
                               })
        .def_property_readonly("local_transition_edges", [](const CustomElfSymbolData& d) {
          // The nodes of this graph are blocks, not addresses, and are dereferenced here, so the
          // graph must not hold a null block. An edge shows only the two start addresses; look
          // them up in the blocks dict to get the blocks themselves.
          py::list out;
          for (const BlockPtr& n : d.local_transition_graph.nodes())
            for (const BlockPtr& s : d.local_transition_graph.successors(n))
              out.append(py::make_tuple(n->start_addr, s->start_addr));
          return out;
        });
  }
  if (!py::detail::get_type_info(typeid(CustomElfData))) {
    py::class_<CustomElfData, std::shared_ptr<CustomElfData>>(m, "CustomElfData",
                                                              "What the analysis found for the whole ELF, by symbol.")
        .def_readonly("functions", &CustomElfData::functions)
        .def_readonly("variables", &CustomElfData::variables)
        .def_readonly("statistics", &CustomElfData::statistics)
        .def_property_readonly("call_graph", call_graph_dict)
        .def("get_functions", &CustomElfData::get_functions, "The function records, in the order they were added.")
        .def("get_variables", &CustomElfData::get_variables, "The variable records, in the order they were added.")
        .def("get_symbols", &CustomElfData::get_symbols, "The function records, then the variable records.")
        .def(
            "get_blocks",
            [](CustomElfData& d) {
              py::dict out;
              for (const auto& [a, b] : d.get_blocks()) out[py::int_(a)] = block_out(b);
              return out;
            },
            "Every block of every record by start address (a later record's block wins).")
        .def(
            "get_block",
            [](CustomElfData& d, uint64_t target_block_address) -> py::object {
              // An address inside a block finds nothing: for a block covering 0x100 to 0x120,
              // 0x100 gives the block and 0x104 gives None. The parameter is unsigned, so the -1
              // that addr_out yields for an unresolved target is refused with a TypeError; filter
              // it out before looking targets up.
              BlockPtr b = d.get_block(target_block_address);
              return b ? block_out(b) : py::none();
            },
            py::arg("target_block_address"), "The block starting exactly at the address, or None.")
        .def("get_callgraph", call_graph_dict, "Caller name_id -> the name_ids of its callees.")
        .def("get_function_from_address", &CustomElfData::get_function_from_address, py::arg("address"),
             "The first function whose symbol's address is the address, or None.");
  }
}

// The path of blocks a Segment is built from; None stands for an absent element.
std::vector<BlockPtr> block_path(const py::handle& blocks) {
  // The type is checked by hand so that the error names the argument. A wrong element inside the
  // list is caught later, by the cast in the loop.
  if (!py::isinstance<py::list>(blocks)) wrong_type("blocks", "list", blocks);
  std::vector<BlockPtr> out;
  // None becomes a null pointer and keeps its place, so [b, None] gives a path of two elements.
  // Blocks are shared with Python, not copied.
  for (auto b : blocks) out.push_back(b.is_none() ? nullptr : b.cast<std::shared_ptr<CustomElfBlock>>());
  return out;
}

void bind_block_checks(py::module_& m) {
  // Segments compare by value, and comparison with an object of another type gives False instead
  // of raising. Equality and hash are bound together because Python makes a class with only __eq__
  // unhashable; Segment::hash must therefore give equal segments the same number, or sets and
  // dicts would keep duplicates.
  py::class_<Segment>(m, "Segment", "One execution path through a function, as one row of the segments file.")
      .def(py::init([](const py::handle& blocks, Architecture architecture) {
             return Segment(block_path(blocks), architecture);
           }),
           py::arg("blocks"), py::arg("architecture"))
      .def_readonly("start_address", &Segment::start_address)
      .def_readonly("end_address", &Segment::end_address)
      .def_readonly("blocks", &Segment::blocks)
      .def_readonly("instructions", &Segment::instructions)
      .def_readonly("addresses", &Segment::addresses)
      .def_readonly("instructions_addrs", &Segment::instructions_addrs)
      .def_readonly("loop_flags", &Segment::loop_flags)
      .def("is_valid", &Segment::is_valid, "Whether the path has blocks and valid instructions.")
      .def(
          "serialize",
          [](const Segment& s) {
            // A new dict of converted values; addresses, instructions_addrs and loop_flags are
            // left out and must be read from the segment.
            py::dict out;
            out["start_address"] = s.start_address;
            out["end_address"] = s.end_address;
            out["instructions"] = s.instructions;
            out["blocks"] = s.blocks;
            return out;
          },
          "start_address, end_address, instructions and blocks as a dict.")
      .def("__eq__", [](const Segment& a,
                        const py::object& b) { return py::isinstance<Segment>(b) && a == b.cast<const Segment&>(); })
      .def("__hash__", &Segment::hash);

  // Takes a py::list and not a vector, because pybind11 would convert the argument to a vector of
  // its own and the sorted order could not be written back to the caller's list.
  m.def(
      "check_block_overlaps",
      [](py::list intervals) {
        // The whole list is converted first, so an element that is not a pair of non-negative ints
        // fails before anything is changed. Afterwards [(32, 48), (0, 16)] reads [(0, 16), (32,
        // 48)]. Every slot gets a new tuple, even where the caller had put a two-element list.
        auto pairs = intervals.cast<std::vector<std::pair<uint64_t, uint64_t>>>();
        check_block_overlaps(pairs);
        // The caller's list ends up sorted, as it would be sorted in place.
        for (size_t i = 0; i < pairs.size(); ++i) intervals[i] = py::make_tuple(pairs[i].first, pairs[i].second);
      },
      py::arg("intervals"),
      "Sorts the (start, end) ranges in place and logs a warning for each one overlapping the earlier ones.");
  m.def(
      "block_has_valid_terminator",
      [](const std::vector<std::shared_ptr<Insn>>& insns, Architecture architecture) {
        // Arguments arrive in the pointer type that holds Insn objects in Python, while the core's
        // check takes InsnPtr. Only the pointers are copied, not the instructions.
        const std::vector<InsnPtr> path(insns.begin(), insns.end());
        // The tests are matched by position: no-op, return, jump. All three lambdas have the same
        // signature, so a swapped pair would compile and give wrong answers. They also hide that
        // is_nop takes a reference and the others a pointer. With them, a return followed by a
        // no-op is valid, while a return followed by an addition is not.
        const TerminatorTests tests{[](const Insn& i, Architecture a) { return ElfInstruction::is_nop(i, a); },
                                    [](const Insn& i, Architecture a) { return ElfInstruction::is_return(&i, a); },
                                    [](const Insn& i, Architecture a) { return ElfInstruction::is_jump(&i, a); }};
        return block_has_valid_terminator(path, architecture, tests);
      },
      py::arg("insns"), py::arg("architecture"),
      "Whether the last instruction that is not a no-op is a return or a jump.");
}

}  // namespace

void bind_analyser(py::module_& m) {
  bind_model_views(m);
  bind_block_checks(m);

  // Built once and captured by the static property below, so each read returns the same immutable
  // tuple. That getter takes an argument it does not use because pybind11 passes the class to a
  // static property.
  py::tuple attrs(ElfAnalyser::SCOPE_NAME_ATTRS.size());
  for (size_t i = 0; i < ElfAnalyser::SCOPE_NAME_ATTRS.size(); ++i)
    attrs[i] = py::str(std::string(ElfAnalyser::SCOPE_NAME_ATTRS[i]));

  // Members bound with def_readonly skip the unless_cleaned test, so after cleanup() they show
  // whatever the field then holds. A new member that cleanup() empties should use the wrapper
  // instead. elf_control_flow_graph reads as None in every state.
  py::class_<ElfAnalyser, std::shared_ptr<ElfAnalyser>>(m, "ElfAnalyser", "The analysis of one ELF for one run")
      .def(py::init([](const py::handle& elf_file_path, const py::handle& elf_debug_file_path,
                       const py::handle& filter_functions, const py::handle& symbol_prefix,
                       const py::handle& provided_architecture, const py::handle& compress_out_csv,
                       const py::handle& use_angr, const py::handle& allow_stripped, const py::handle& include_unknown,
                       const py::handle& show_progress, const py::handle& dump_cfg, const py::handle& cfg_dir,
                       const py::handle& deps_info, const py::handle& out_asm_file,
                       const py::handle& resolve_indirect_jumps, const py::handle& indirect_jumps_timeout,
                       const py::handle& scope_functions, const py::handle& caller_demangles) {
             // Conversion has to finish before the GIL is released, since it touches Python
             // objects. From here on only the native Params is used.
             ElfAnalyser::Params p =
                 params_from(elf_file_path, elf_debug_file_path, filter_functions, symbol_prefix, provided_architecture,
                             compress_out_csv, use_angr, allow_stripped, include_unknown, show_progress, dump_cfg,
                             cfg_dir, deps_info, out_asm_file, resolve_indirect_jumps, indirect_jumps_timeout,
                             scope_functions, caller_demangles);
             // Lets other Python threads run while the ELF is loaded. Code reached from create()
             // must take the GIL back before it touches a Python object. If create() throws, this
             // guard is destroyed first, so pybind11 raises the Python exception with the GIL held
             // again.
             py::gil_scoped_release release;
             return ElfAnalyser::create(p);
           }),
           py::arg("elf_file_path") = "", py::arg("elf_debug_file_path") = "", py::arg("filter_functions") = false,
           py::arg("symbol_prefix") = "", py::arg("provided_architecture") = "", py::arg("compress_out_csv") = false,
           py::arg("use_angr") = py::none(), py::arg("allow_stripped") = false, py::arg("include_unknown") = false,
           py::arg("show_progress") = false, py::arg("dump_cfg") = false, py::arg("cfg_dir") = "",
           py::arg("deps_info") = py::none(), py::arg("out_asm_file") = "", py::arg("resolve_indirect_jumps") = true,
           py::arg("indirect_jumps_timeout") = -1, py::arg("scope_functions") = py::none(),
           py::arg("caller_demangles") = false)
      .def_property_readonly_static("SCOPE_NAME_ATTRS", [attrs](const py::object&) { return attrs; })
      .def_property_readonly("filter_functions",
                             unless_cleaned([](const ElfAnalyser& a) { return a.filter_functions; }))
      .def_property_readonly("symbol_prefix", unless_cleaned([](const ElfAnalyser& a) { return a.symbol_prefix; }))
      .def_property_readonly("show_progress", unless_cleaned([](const ElfAnalyser& a) { return a.show_progress; }))
      .def_property_readonly("compress_out_csv",
                             unless_cleaned([](const ElfAnalyser& a) { return a.compress_out_csv; }))
      .def_property_readonly("elf_hash", unless_cleaned([](const ElfAnalyser& a) { return a.elf_hash; }))
      .def_property_readonly("elf_file_path", unless_cleaned([](const ElfAnalyser& a) { return a.elf_file_path; }))
      .def_property_readonly("elf_debug_file_path",
                             unless_cleaned([](const ElfAnalyser& a) { return a.elf_debug_file_path; }))
      .def_property_readonly("elf_base_name", unless_cleaned([](const ElfAnalyser& a) { return a.elf_base_name; }))
      .def_property_readonly("elffile_info", [](const ElfAnalyser& a) { return a.elffile_info; })
      .def_property_readonly("symbol_manager", [](const ElfAnalyser& a) { return a.symbol_manager; })
      .def_property_readonly("elf_data", [](const ElfAnalyser& a) { return a.elf_data; })
      .def_property_readonly("elf_angr_project",
                             [](const ElfAnalyser& a) -> py::object {
                               // The CFG path's project is native; Python sees only whether there is one.
                               if (!a.on_angr_path()) return py::none();
                               // The text is only a marker for "there is a project"; callers
                               // should test for None and not use the value.
                               return py::str("cfg-project");
                             })
      .def_property_readonly("elf_control_flow_graph", [](const ElfAnalyser&) { return py::none(); })
      .def_readonly("include_unknown", &ElfAnalyser::include_unknown)
      .def_readonly("out_asm_file", &ElfAnalyser::out_asm_file)
      .def_readonly("resolve_indirect_jumps", &ElfAnalyser::resolve_indirect_jumps)
      .def_readonly("indirect_jumps_timeout", &ElfAnalyser::indirect_jumps_timeout)
      .def_readonly("use_moskin", &ElfAnalyser::use_moskin)
      .def_readonly("use_dwarf_line_ent", &ElfAnalyser::use_dwarf_line_ent)
      .def_readonly("use_gen_symbols", &ElfAnalyser::use_gen_symbols)
      .def_readonly("dump_cfg", &ElfAnalyser::dump_cfg)
      .def_readonly("scope_functions", &ElfAnalyser::scope_functions)
      .def_property_readonly("scope_name_set",
                             [](const ElfAnalyser& a) { return py::frozenset(py::cast(a.scope_name_set)); })
      .def_readonly("cfg_file", &ElfAnalyser::cfg_file)
      .def_property_readonly("deps_info", [](const ElfAnalyser& a) { return deps_info_dict(a.deps_info); })
      .def("cleanup", &ElfAnalyser::cleanup, "Frees what the analysis holds; the analyser is unusable afterwards.")
      .def(
          "get_elf_data",
          [](ElfAnalyser& a) {
            // Released for the length of the analysis, with the same rule as in the constructor.
            // The result becomes a Python object only after the lambda has returned and the GIL is
            // held again.
            py::gil_scoped_release release;
            return a.get_elf_data();
          },
          "Runs the analysis once and returns its CustomElfData.")
      .def(
          "_should_skip_symbol", [](const ElfAnalyser& a, const ELFSymbol& s) { return a._should_skip_symbol(s); },
          py::arg("elf_symbol"))
      .def(
          "get_all_elf_symbols",
          [](const ElfAnalyser& a, const py::handle& symbol_type, const py::handle& skip_symbols) {
            // The symbols are all collected and converted before the iterator is returned, so
            // stopping early saves no work. The iterator can be walked only once; wrap it in
            // list() to reuse it. symbol_type must be text, so leave it out instead of passing
            // None.
            return py::iter(py::cast(a.get_all_elf_symbols(text_in(symbol_type, "symbol_type"), truth(skip_symbols))));
          },
          py::arg("symbol_type") = "", py::arg("skip_symbols") = true,
          "The ELF's symbols, of one type when symbol_type is given.")
      .def(
          "get_symbols",
          [](const ElfAnalyser& a, const py::handle& name, const py::handle& symbol_type,
             const py::handle& skip_symbols) {
            // Returns a one-pass iterator built in the same way as by get_all_elf_symbols. Both
            // name and symbol_type are strict text.
            return py::iter(py::cast(
                a.get_symbols(text_in(name, "name"), text_in(symbol_type, "symbol_type"), truth(skip_symbols))));
          },
          py::arg("name"), py::arg("symbol_type") = "", py::arg("skip_symbols") = true,
          "The ELF's symbols of this name.")
      .def_static(
          "is_stub_symbol", [](const py::handle& name) { return ElfAnalyser::is_stub_symbol(text_in(name, "name")); },
          py::arg("name"), "Whether the name is that of a PLT stub.")
      .def_static(
          "gen_stub_target_symbol",
          [](const py::handle& address, JumpTarget jump_target, const py::handle& is_rust) {
            // A negative address, or one above 64 bits, passes this check and fails in the cast.
            // jump_target is converted by its caster, which takes a JumpTarget member or a plain
            // int from 0 to 6 and refuses 7 or True.
            if (!py::isinstance<py::int_>(address)) wrong_type("address", "int", address);
            return ElfAnalyser::gen_stub_target_symbol(address.cast<uint64_t>(), jump_target, truth(is_rust));
          },
          py::arg("address"), py::arg("jump_target"), py::arg("is_rust"), "The symbol made for the target of a stub.")
      .def_static(
          "scope_names_of", [](const ELFSymbol& s) { return ElfAnalyser::scope_names_of(s); }, py::arg("symbol"),
          "The names by which a symbol can be put in scope.")
      .def(
          "symbol_is_in_scope",
          [](const ElfAnalyser& a, const py::object& s) {
            // None is answered with False, so the result of a lookup that found nothing can be
            // passed straight in. The pointer refers to the symbol inside the Python object, which
            // the argument keeps alive during the call.
            return s.is_none() ? false : a.symbol_is_in_scope(s.cast<const ELFSymbol*>());
          },
          py::arg("symbol"), "Whether the symbol is among the analysis's scope functions.")
      .def(
          "external_symbol_name",
          [](const ElfAnalyser& a, uint64_t address) -> py::object {
            // A null pointer means that no external symbol is known for the address. The name is
            // copied into a Python str, so the result does not depend on the analyser staying
            // alive or uncleaned.
            const std::string* n = a.external_symbol_name(address);
            return n ? py::object(py::str(*n)) : py::none();
          },
          py::arg("address"), "The name of the external symbol a stub at address stands for, else None.");

  // Acts on analysers that Python may still hold: those objects remain usable as references, but
  // their guarded members then read as None.
  m.def("cleanup_live_analysers", &cleanup_live_analysers, "Cleans up every analyser still alive.");
}

}  // namespace pellam::vorrel::bindings
