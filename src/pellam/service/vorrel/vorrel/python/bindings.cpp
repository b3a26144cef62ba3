// The core's Python module: one bind_<section>() per section, in set-up order. A section
// adds its bindings_<section>.cpp, declares its binder in bindings.h and calls it here.
#include "pellam/service/vorrel/support/pybind.h"
#include "pellam/service/vorrel/vorrel/python/bindings.h"

PYBIND11_MODULE(vorrel, m) {
  using namespace pellam::vorrel::bindings;
  m.doc() =
      "Static analysis of ELF files for embedded targets.\n"
      "\n"
      "The Python API is narrower than the module's full set of names. Not bound, because the\n"
      "capstone path builds and reads them inside the core and no Python caller needs them:\n"
      "\n"
      "- records and classes: BlockGap, FunctionInfo, VarManager, RefResolver,\n"
      "  ElfDisassembler.DataSequenceBegin, and TimeLimitedResolver (CFG-framework path only);\n"
      "- functions: _patched_extract_arch (no CFG framework is loaded), parse_args (use run(argv)\n"
      "  for the command line);\n"
      "- the module variable logger: process() takes the logger as its argument;\n"
      "- names re-exported from dependencies and sibling modules (ELFFile, Section,\n"
      "  SymbolTableSection, SH_FLAGS, elftools_sections, etree, IndirectJumpResolver, BlockNode,\n"
      "  default_indirect_jump_resolvers; drisket, wicklen, ambrel, rudvin, utility,\n"
      "  register_arch_lifters, CudaAnalyser, CudaFatbinAnalyses, DWARFResolver, RelocRef,\n"
      "  RelocationIndex, and orbeck's INSTRUCTIONS, BRANCH_WITH_LINK_INSTRUCTIONS,\n"
      "  CONDITIONAL_BRANCHING_INSTRUCTIONS, UNCONDITIONAL_BRANCHING_INSTRUCTIONS,\n"
      "  RETURN_INSTRUCTIONS and CONDITIONS): import them from their own modules.\n"
      "\n"
      "InsnInfo.base and InsnInfo.index are None where an instruction's memory operand names no\n"
      "such register.";
  bind_constants(m);
  bind_errors(m);
  bind_elf_file_info(m);
  bind_symbols(m);
  bind_model(m);
  bind_disasm(m);
  // Has to follow bind_model: this section registers the model classes itself when it finds them
  // unregistered, so running it first would let its own views take their place.
  bind_analyser(m);
  bind_process(m);
  bind_vorrel_utils(m);
  bind_impact_mapper(m);
  bind_bindiff(m);
  bind_writers(m);
  // Stays last, so that it sees the module with the names of the binders above already in it.
  pellam::support::py::finish_module(m);
}
