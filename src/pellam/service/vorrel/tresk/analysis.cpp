// Per-ELF core analysis files and their content-keyed cache.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/pool.h"
#include "pellam/service/vorrel/tresk/tresk.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/run/process.h"

namespace pellam::tresk {
namespace fs = std::filesystem;
using drisket::Path;

namespace {

// Gives each ELF its core analysis outputs as run files in the symbols temp directory, backed by a
// cache whose file names are computed from the ELF, the architecture and the function filter. For
// one ELF, _generate_vorrel_files decides which kinds are wanted, takes over what an earlier run
// file or the cache offers, and runs the core once for the rest. New results are checked, stored
// in the cache and then confirmed by the marker. _generate_all_vorrel_files does this for the
// entries of _elf_infos, possibly on several workers, and writes the paths back once the workers
// are done.
struct Kind {
  const char* literal;
  const char* cache_suffix;
  const char* run_suffix;
};
// The order is fixed: requested, run, gen and cache_files are indexed in parallel with this table,
// and the core's parameters pick their paths by number (0 sym, 1 dot, 2 var, 3 seg, 4 blc).
constexpr Kind KINDS[] = {{"sym", ".sym", ".symmap.csv"},
                          {"dot", ".dot", ".callgraph.dot"},
                          {"var", ".var", ".vars.csv"},
                          {"seg", ".seg", ".segments.csv"},
                          {"blc", ".blc", ""}};

// Marker of a completed core run for one cache name. The stored CFG file alone cannot say
// so: the capstone analysis never writes one.
constexpr const char* DONE_SUFFIX = ".done";

// A file that cannot be opened reads as empty text, so a run file without its .key companion does
// not match a non-empty cache name.
std::string read_small(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Written whole or not at all (a local file through the sink of outputs, an S3 object that
// is published only when complete), so that no reader sees half a cache file.
void atomic_copy(const std::string& src, const std::string& dst, const Logger& log) {
  drisket::copy_file(src, dst, log);
}

// A missing file counts as deleted; a failed deletion throws, so a recache cannot go on with the
// stale file still in place.
void rm_cache_file(const std::string& path) {
  if (!Path::exists(path)) return;
  if (!Path::rm(path, logger())) throw std::runtime_error("cannot delete cache file: " + path);
}

}  // namespace

std::pair<std::string, VorrelData> TraceDataProcessor::_generate_vorrel_files(const std::string& name,
                                                                              const ELFProcInfo& info) const {
  auto log = logger();
  const std::string& architecture = _config.architecture;
  try {
    std::string cache_root =
        info.cache_path && !info.cache_path->empty() ? *info.cache_path : utility::get_cache_dir(info.elf_path);
    std::string cache_dir = *Path::join(cache_root, {"vorrel"});
    std::string cache_name = utility::gen_vorrel_file(info.elf_path, architecture, _filter_functions);
    std::string cfg_dir = *Path::join(cache_root, {"cfg"});
    std::string cfg_name = utility::gen_cfg_file(info.elf_path);
    PELLAM_LOG_INFO(log, "using cache: {}", cache_root);
    PELLAM_LOG_INFO(log, "generate vorrel files: {}. hash: {}", name, cache_name);
    PELLAM_LOG_INFO(log, "generate cfg files: {}. hash: {}", name, cfg_name);
    std::string cache_files[5];
    for (int k = 0; k < 5; ++k) cache_files[k] = cache_dir + "/" + cache_name + KINDS[k].cache_suffix;
    std::string cfg_file = cfg_dir + "/" + cfg_name;
    std::string done_file = cache_dir + "/" + cache_name + DONE_SUFFIX;
    Path::makedirs(cache_dir);
    Path::makedirs(cfg_dir);
    // Both flags drop the kind files, but only _recache also drops the CFG file and the marker.
    // After a lite recache the stored CFG therefore still counts and is not dumped again.
    if (_recache || _recache_lite)
      for (const auto& f : cache_files) rm_cache_file(f);
    if (_recache) {
      rm_cache_file(cfg_file);
      rm_cache_file(done_file);
    }

    std::string base = (fs::path(_get_symbols_temp_dir()) / name).string();
    // Indexed like KINDS. With _analyse set, _out_full empty and _process_traces true, only sym
    // and dot are made; turning _process_traces off adds var, while seg needs _out_full.
    bool requested[5] = {true, _analyse, _analyse && (!_out_full.empty() || !_process_traces),
                         _analyse && !_out_full.empty(), false};
    std::string run[5];
    for (int k = 0; k < 4; ++k)
      if (requested[k]) run[k] = base + KINDS[k].run_suffix;

    // Either file proves an earlier core run. When both are absent, no cached kind is trusted and,
    // as sym is always requested, the core is certain to run and dump the CFG.
    bool gen_cfg = !Path::exists(cfg_file) && !Path::exists(done_file);
    if (!gen_cfg) PELLAM_LOG_DEBUG(log, " exists: {}", Path::exists(cfg_file) ? cfg_file : done_file);

    // True means the core must make the file. False means it is not requested, is already in place
    // for this cache name, or has just been copied from the cache, so the call can write to the
    // temp directory.
    auto should_generate = [&](const std::string& file, const std::string& cache_file, const char* type) {
      if (file.empty()) return false;
      // A run file of an earlier pass counts only when it was made for this cache name.
      if (Path::exists(file) && !gen_cfg && read_small(file + ".key") == cache_name) {
        PELLAM_LOG_DEBUG(log, "{} exists: {}", type, file);
        return false;
      }
      if (!Path::exists(cache_file) || gen_cfg) return true;
      PELLAM_LOG_DEBUG(log, "{} cached: {}", type, file);
      drisket::copy_file(cache_file, file, log);
      // Records which cache name the run file belongs to; the ELF's name alone would not show a
      // change of content, architecture or filter.
      std::ofstream(file + ".key", std::ios::binary | std::ios::trunc) << cache_name;
      return false;
    };
    bool gen[5] = {};
    std::string types;
    for (int k = 0; k < 5; ++k) {
      gen[k] = should_generate(run[k], cache_files[k], KINDS[k].literal);
      if (gen[k]) types += (types.empty() ? "" : ", ") + std::string(KINDS[k].literal);
    }
    // When no kind needs generating, neither the core nor the marker is touched.
    if (!types.empty()) {
      PELLAM_LOG_INFO(log, "generating: {}. types: {}. name: {}", cache_name, types, name);
      auto vlog = support::get_logger("vorrel");
      support::set_logger_level("vorrel", log->level());
      vorrel::ProcessParams p;
      p.elf_file_path = info.elf_path;
      // Only the kinds to be generated get a path; the empty ones were not requested or are
      // already in place and must not be made again.
      p.output_file_path = gen[3] ? run[3] : "";
      p.blocks_file_path = gen[4] ? run[4] : "";
      p.out_sym_map_file = gen[0] ? run[0] : "";
      p.out_plot_file = gen[1] ? run[1] : "";
      p.out_vars_file = gen[2] ? run[2] : "";
      p.filter_functions = _filter_functions;
      p.architecture = architecture;
      p.show_progress = _show_progress;
      p.dump_cfg = gen_cfg;
      p.cfg_dir = cfg_dir;
      // A stripped ELF that could not be given symbols is still analysed, from its code.
      p.allow_stripped = info.stripped;
      p.log = vlog;
      vorrel::process(p);
      // All generated kinds are checked before the first is stored, so a run that left one out
      // adds nothing to the cache.
      for (int k = 0; k < 4; ++k)
        if (gen[k] && !Path::exists(run[k]))
          throw std::runtime_error("failed to generate " + std::string(KINDS[k].literal) + ": " + run[k]);
      for (int k = 0; k < 4; ++k)
        if (gen[k]) {
          atomic_copy(run[k], cache_files[k], nullptr);
          std::ofstream(run[k] + ".key", std::ios::binary | std::ios::trunc) << cache_name;
        }
      // Written last: it vouches for the kind files stored above.
      std::string tmp = (fs::path(_get_symbols_temp_dir()) / (name + DONE_SUFFIX)).string();
      std::ofstream(tmp, std::ios::binary | std::ios::trunc) << cache_name;
      atomic_copy(tmp, done_file, nullptr);
    }
    // Kinds that were not requested come back as empty paths.
    return {name, VorrelData{run[0], run[1], run[2], run[3], run[4]}};
  } catch (const vorrel::VorrelException& e) {
    // A core error keeps its own code as an ExitRequest; other standard exceptions, a failed cache
    // deletion among them, become a runtime_error with a common prefix.
    PELLAM_LOG_ERROR(log, "{}", e.message());
    throw ExitRequest(e.code(), e.message());
  } catch (const std::exception& e) {
    PELLAM_LOG_ERROR(log, "Traceback: {}", e.what());
    throw std::runtime_error(std::string("Failed generating symmap and dot files. Error: ") + e.what());
  }
}

void TraceDataProcessor::_generate_all_vorrel_files() {
  if (_elf_infos.empty()) return;
  size_t n = _elf_infos.size();
  // A positive _jobs is capped by the number of ELFs: 8 jobs for 3 ELFs give 3 workers. Zero or
  // less takes the default count.
  size_t workers = _jobs > 0 ? std::min<size_t>(static_cast<size_t>(_jobs), n) : support::default_worker_count(0);
  std::vector<std::pair<std::string, const ELFProcInfo*>> items;
  // The pointers refer into _elf_infos, so it must not gain or lose entries until the work is
  // done.
  for (const auto& [name, info] : _elf_infos) items.emplace_back(name, &info);
  auto work = [this](const std::pair<std::string, const ELFProcInfo*>& item) {
    return _generate_vorrel_files(item.first, *item.second);
  };
  std::vector<std::pair<std::string, VorrelData>> results;
  if (n > 1 && workers != 1) {
    // Every worker hands the core the same "vorrel" logger, so the core's module logger is
    // never swapped for another while a worker logs through it. Results merge in list order.
    results = support::parallel_map(items, workers, work);
  } else {
    for (const auto& it : items) results.push_back(work(it));
  }
  // Workers only read the records; the paths are stored here, on the calling thread, after all
  // results are in.
  for (auto& [name, data] : results) {
    ELFProcInfo* info = _elf_infos.find(name);
    info->sym_path = data.sym_path;
    info->dot_path = data.dot_path;
    info->var_path = data.var_path;
    info->seg_path = data.seg_path;
    info->blc_path = data.blc_path;
  }
  // Checks just the outputs that are requested on these terms: sym in every run, dot with
  // _analyse.
  for (const auto& [name, info] : _elf_infos)
    if (info.sym_path.empty() || (_analyse && info.dot_path.empty()))
      throw std::runtime_error("failed to generate vorrel files for: " + name);
}

}  // namespace pellam::tresk
