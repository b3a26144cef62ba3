// The fat-binary writer: the report of a CUDA host binary's device code and, per cubin
// with kernels bound to host functions, its symbol map, call graph and blocks file.
#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"

#include "pellam/service/vorrel/pettrice/pettrice.h"

namespace pellam::vorrel {

namespace {
std::string before_first_at(const std::string& name) { return name.substr(0, name.find('@')); }
}  // namespace

std::pair<std::string, std::string> find_gpu_symbol(const WriterContext& ctx) {
  for (const auto& [elf, imports] : ctx.deps_info) {
    for (const auto& [symbol, library] : imports) {
      if (library.rfind("libcudart.so", 0) != 0) continue;
      if (before_first_at(symbol) != "__cudaLaunchKernel") continue;
      if (!ctx.symbol_manager) continue;
      for (const auto& [addr, sym] : ctx.symbol_manager->elf_symbols) {
        if (!sym || before_first_at(sym->name) != "__cudaLaunchKernel") continue;
        std::string name = sym->name;
        if (name.size() >= PLT_SUFFIX.size() &&
            name.compare(name.size() - PLT_SUFFIX.size(), PLT_SUFFIX.size(), PLT_SUFFIX) == 0)
          name.resize(name.size() - PLT_SUFFIX.size());
        return {library, name};
      }
    }
  }
  return {"", ""};
}

void generate_fatbin_file(WriterContext& ctx, const std::string& out_fatbin_file, const std::string& out_sym_map_file,
                          const std::string& out_plot_file) {
  pettrice::generate_fatbin_file(
      ctx.elf_file_path, out_fatbin_file, out_sym_map_file, out_plot_file, [&ctx] { return find_gpu_symbol(ctx); },
      logger());
}

}  // namespace pellam::vorrel
