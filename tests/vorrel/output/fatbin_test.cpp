/*
 * Checks that the fatbin writer reports a missing input and leaves no output, and that the
 * launch-symbol search needs both an ELF symbol and a matching library import. The first test
 * captures the log as text, while the second changes one context step by step and searches again
 * after each change.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <sstream>

#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"
#include "writer_model.h"

using namespace pellam::vorrel;
using namespace writer_model;
namespace fs = std::filesystem;

TEST(Fatbin, MissingInputsAreLoggedAndNothingIsWritten) {
  std::ostringstream log_text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
  auto log = std::make_shared<spdlog::logger>("vorrel", sink);
  // Level and message alone, without a timestamp, let the whole log be compared exactly.
  log->set_pattern("%l|%v");
  set_logger(log);
  std::string dir = temp_dir("fatbin");
  WriterContext ctx;
  std::ofstream(dir + "/cg.dot") << "digraph {\n}";
  generate_fatbin_file(ctx, dir + "/r.fatbin.json", dir + "/missing.symmap.csv", dir + "/cg.dot");
  // A symmap with just a header gets past the first check, so the missing call graph is what stops
  // this run.
  std::ofstream(dir + "/m.symmap.csv") << "name\r\n";
  generate_fatbin_file(ctx, dir + "/r.fatbin.json", dir + "/m.symmap.csv", dir + "/missing.dot");
  // The sink holds a reference to the local log_text, so the logger is detached before the test
  // ends.
  set_logger(nullptr);
  EXPECT_FALSE(fs::exists(dir + "/r.fatbin.json"));
  EXPECT_EQ(log_text.str(),
            "info|generating fatbin file\nerror|failed to generate fatbin file because of missing symmap file\n"
            "info|generating fatbin file\nerror|failed to generate fatbin file because of missing callgraph file\n");
  fs::remove_all(dir);
}

TEST(Fatbin, LaunchSymbolSearch) {
  WriterContext ctx;
  auto elf = pellam::support::ElfReader::open(std::string(PELLAM_SOURCE_DIR) + "/tests/fixtures/cortexm/app.elf");
  auto manager = std::make_shared<SymbolManager>(elf, nullptr, "", nullptr);
  // Dropping the fixture's own symbols leaves the two entries below to decide the result.
  manager->elf_symbols.clear();
  manager->elf_symbols.insert_or_assign(0x10, symbol("other", 0x10));
  manager->elf_symbols.insert_or_assign(0x20, symbol("__cudaLaunchKernel@plt", 0x20));
  ctx.symbol_manager = manager;
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(find_gpu_symbol(ctx), (P{"", ""}));
  // The name matches here, but libcuda.so.1 does not count as the runtime library.
  ctx.deps_info = {{"other.so", {{"__cudaLaunchKernel", "libcuda.so.1"}}}};
  EXPECT_EQ(find_gpu_symbol(ctx), (P{"", ""}));
  ctx.deps_info["app"] = {{"__cudaLaunchKernel@libcudart.so.12", "libcudart.so.12"}};
  EXPECT_EQ(find_gpu_symbol(ctx), (P{"libcudart.so.12", "__cudaLaunchKernel"}));
  // Several matching imports: the first in the dependency file's order, not by name.
  ctx.deps_info = {{"z.elf", {{"__cudaLaunchKernel", "libcudart.so.11"}}},
                   {"a.elf", {{"__cudaLaunchKernel", "libcudart.so.12"}}}};
  EXPECT_EQ(find_gpu_symbol(ctx), (P{"libcudart.so.11", "__cudaLaunchKernel"}));
  // The imports still match, so the empty result comes from the missing ELF symbol alone.
  manager->elf_symbols.erase(0x20);
  EXPECT_EQ(find_gpu_symbol(ctx), (P{"", ""}));
}
