// The fat-binary writer: the report of a CUDA host binary's device code and, per cubin
// with kernels bound to host functions, its symbol map, call graph and blocks file.
#include <future>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/vorrel/errors.h"
#include "pellam/service/vorrel/vorrel/logger.h"
#include "pellam/service/vorrel/vorrel/writers.h"

#if defined(PELLAM_HAVE_PETTRICE)
#include "pellam/service/vorrel/pettrice/pettrice.h"
#endif

namespace pellam::vorrel {

namespace {
// Cuts at the first '@', so "f@@V1" gives "f". Without an '@', find returns npos and substr keeps
// the whole name.
std::string before_first_at(const std::string& name) { return name.substr(0, name.find('@')); }
}  // namespace

// Finds an import of the launch function from the CUDA runtime, then the same base name among the
// ELF's own symbols. The first match wins. The name returned is the ELF symbol's, less a trailing
// PLT_SUFFIX, and two empty strings mean no match.
std::pair<std::string, std::string> find_gpu_symbol(const WriterContext& ctx) {
  for (const auto& [elf, imports] : ctx.deps_info) {
    for (const auto& [symbol, library] : imports) {
      // rfind with position 0 tests only the prefix, so a versioned "libcudart.so.12" passes too.
      if (library.rfind("libcudart.so", 0) != 0) continue;
      if (before_first_at(symbol) != "__cudaLaunchKernel") continue;
      if (!ctx.symbol_manager) continue;
      for (const auto& [addr, sym] : ctx.symbol_manager->elf_symbols) {
        if (!sym || before_first_at(sym->name) != "__cudaLaunchKernel") continue;
        std::string name = sym->name;
        // The size test comes first because the unsigned subtraction would wrap for a name shorter
        // than the suffix.
        if (name.size() >= PLT_SUFFIX.size() && name.compare(name.size() - PLT_SUFFIX.size(), PLT_SUFFIX.size(), PLT_SUFFIX) == 0)
          name.resize(name.size() - PLT_SUFFIX.size());
        return {library, name};
      }
    }
  }
  return {"", ""};
}

// Needs the symbol map and the call graph on disk first; if either is missing, it logs an error
// and returns without throwing, in both build variants.
void generate_fatbin_file(WriterContext& ctx, const std::string& out_fatbin_file, const std::string& out_sym_map_file,
                          const std::string& out_plot_file) {
  auto log = logger();
  log->info("generating fatbin file");
  if (!drisket::Path::exists(out_sym_map_file)) {
    log->error("failed to generate fatbin file because of missing symmap file");
    return;
  }
  if (!drisket::Path::exists(out_plot_file)) {
    log->error("failed to generate fatbin file because of missing callgraph file");
    return;
  }
#if defined(PELLAM_HAVE_PETTRICE)
  log->info("creating cuda analyser");
  pettrice::CudaAnalyser analyser(ctx.elf_file_path, out_sym_map_file);
  log->info("analysing fatbin");
  pettrice::CudaFatbinAnalyses result = analyser.analyse();
  // A binary without a fatbin is no error: no report or cubin file is written.
  if (!result.is_fatbin) return;
  log->info("generating fatbin report");
  pettrice::write_fatbin_report(out_fatbin_file, result.fatbin);

  // "out/map.csv" gives "out"; a bare file name gives an empty directory.
  size_t slash = out_sym_map_file.find_last_of('/');
  std::string cubin_dir = slash == std::string::npos ? "" : out_sym_map_file.substr(0, slash);
  // These point into result.fatbin.cubins, so result must stay alive and unchanged until the tasks
  // have finished.
  std::vector<const pettrice::CudaCubin*> selected;
  for (const auto& cubin : result.fatbin.cubins) {
    if (cubin.symbols.empty() || !pettrice::has_device_function(cubin)) continue;
    // A cubin name comes from the CUDA tools' listing: it names files only when it is one
    // plain path component, so that every per-cubin file stays in the output directory.
    if (!pettrice::is_safe_cubin_name(cubin.name)) {
      log->error("skipping cubin with unusable file name: {}", cubin.name);
      continue;
    }
    selected.push_back(&cubin);
  }
  auto [runtime_lib, entry_function] = find_gpu_symbol(ctx);
  if (!runtime_lib.empty() && !entry_function.empty()) {
    log->info("gpu_runtime_lib: {}", runtime_lib);
    log->info("gpu_entry_function: {}", entry_function);
  }
  log->info("generating cubin data");
  std::vector<std::pair<std::string, std::future<void>>> tasks;
  {
    support::WorkerPool pool(support::default_worker_count(1));
    for (const auto* cubin : selected) {
      // With an empty directory the slash is left out, since "/k.blocks.csv" would name a file in
      // the root.
      std::string blocks_path = cubin_dir.empty() ? cubin->name + ".blocks.csv" : cubin_dir + "/" + cubin->name + ".blocks.csv";
      // The strings are captured by value, so a task does not depend on this iteration's locals;
      // only the cubin is reached by pointer.
      tasks.emplace_back(cubin->name, pool.submit([cubin, cubin_dir, blocks_path, lib = runtime_lib,
                                                   fn = entry_function] {
                           pettrice::CudaAnalyser::generate_cubin_data(*cubin, cubin_dir, cubin_dir, blocks_path, lib,
                                                                       fn);
                         }));
    }
  }
  for (auto& [name, task] : tasks) {
    try {
      // get() rethrows what the task threw. Catching inside the loop lets one cubin fail while the
      // results of the others are still collected.
      task.get();
    } catch (const std::exception& e) {
      log->error("{}", e.what());
    }
  }
#else
  (void)ctx;
  (void)out_fatbin_file;
  throw VorrelException(VorrelError::UNSUPPORTED_FEATURE_ERROR,
                        "generating fatbin file failed: the CUDA analyser is not part of this build");
#endif
}

}  // namespace pellam::vorrel
