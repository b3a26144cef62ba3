// The whole analysis of one ELF file as the vorrel program runs it: symbols, disassembly,
// blocks and graphs, the DWARF source mapping, and the blocks table written from them.
#include "fuzz_util.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pellam::fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pellam::vorrel;
  const std::string path = pellam::fuzz::write_input(data, size, "input.elf");
  try {
    ElfAnalyser::Params p;
    p.elf_file_path = path;
    auto analyser = ElfAnalyser::create(p);
    WriterContext ctx;
    ctx.elf_data = analyser->get_elf_data();
    ctx.elffile_info = analyser->elffile_info;
    ctx.symbol_manager = analyser->symbol_manager;
    ctx.elf_file_path = analyser->elf_file_path;
    ctx.elf_base_name = analyser->elf_base_name;
    ctx.deps_info = analyser->deps_info;
    generate_blocks_file(ctx, pellam::fuzz::scratch_dir() + "/blocks.csv");
  } catch (const std::exception&) {
  }
  return 0;
}
