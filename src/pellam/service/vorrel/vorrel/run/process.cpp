#include "pellam/service/vorrel/vorrel/run/process.h"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/output_error.h"
#include "pellam/service/vorrel/support/json_text.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/analysis/analyser.h"
#include "pellam/service/vorrel/vorrel/elf/elf_file_info.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/run/impact_mapper.h"

#include "pellam/service/vorrel/vorrel/diff/bindiff.h"
#include "pellam/service/vorrel/vorrel/output/writer_context.h"
#include "pellam/service/vorrel/vorrel/output/writers.h"

namespace pellam::vorrel {
namespace {

double wall_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The source directory this build came from: where the version id is looked up.
std::string module_directory() {
#ifdef PELLAM_SOURCE_DIR
  return std::string(PELLAM_SOURCE_DIR) + "/src/pellam/service/vorrel/vorrel";
#else
  return std::filesystem::path(__FILE__).parent_path().string();
#endif
}

}  // namespace

std::string format_seconds(double seconds) {
  double rounded = support::py_round(seconds, 2);
  if (rounded == 0.0) rounded = 0.0;  // no "-0.0"
  return support::json_dumps(nlohmann::ordered_json(rounded));
}

namespace detail {
namespace {

using Ref = std::unique_ptr<RunAnalyser>;

// The fields every analyser of a run shares, for one ELF and its debug file.
AnalyserArgs analyser_args(const ProcessParams& p, const std::string& elf, const std::string& debug) {
  AnalyserArgs a;
  a.elf_file_path = elf;
  a.elf_debug_file_path = debug;
  if (elf == p.elf_file_path) a.elf_name = p.elf_name;
  a.filter_functions = p.filter_functions;
  a.symbol_prefix = VorrelUtils::get_elf_prefix(elf);
  a.provided_architecture = p.architecture;
  a.compress_out_csv = p.compress_out_csv;
  a.show_progress = p.show_progress;
  a.dump_cfg = p.dump_cfg;
  a.cfg_dir = p.cfg_dir;
  a.caller_demangles = p.caller_demangles;
  return a;
}

// Outputs are written only after the analysis: a location that cannot be written is
// reported before it, in the writers' form, rather than after the whole analysis. The
// caller reports the failure; it is not logged here as well.
[[noreturn]] void refuse_output(const std::string& shown, int err) {
  throw VorrelException(VorrelError::IO_ERROR_ON_OUTPUT_FILE,
                        "failed to open: " + shown + " for writing: " + std::strerror(err));
}

std::string local_path(const std::string& location) {
  return location.rfind("file://", 0) == 0 ? location.substr(7) : location;
}

// A directory the writers create their files in.
int directory_fault(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return ENOENT;
  if (!std::filesystem::is_directory(dir, ec)) return ENOTDIR;
  return ::access(dir.c_str(), W_OK | X_OK) != 0 ? errno : 0;
}

}  // namespace

// A file output goes into its directory under a temporary name; a device or a pipe is
// written as it is. S3 locations are tried when written.
void check_output_location(const std::string& path, bool directory) {
  if (path.empty() || utility::is_s3_uri(path)) return;
  const std::string local = local_path(path);
  if (directory) {
    if (int err = directory_fault(local)) refuse_output(path, err);
    return;
  }
  std::error_code ec;
  const auto status = std::filesystem::status(local, ec);
  if (std::filesystem::is_directory(status)) refuse_output(path, EISDIR);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    if (::access(local.c_str(), W_OK) != 0) refuse_output(path, errno);
    return;
  }
  std::string dir = support::posixpath::dirname(local);
  if (int err = directory_fault(dir.empty() ? "." : dir)) refuse_output(path, err);
}

namespace {

void check_single_elf_outputs(const ProcessParams& p, const RunServices& s) {
  if (!s.check_output) return;
  for (const std::string* path : {&p.out_elfinfo_file, &p.out_sym_map_file, &p.out_plot_file, &p.output_file_path,
                                  &p.blocks_file_path, &p.out_vars_file, &p.out_asm_file})
    s.check_output(*path, false);
}

AnalyserArgs diff_analyser_args(const ProcessParams& p, const std::string& elf, const std::string& debug) {
  AnalyserArgs a = analyser_args(p, elf, debug);
  a.use_angr = false;  // the diff works on the capstone model only
  return a;
}

void diff_run(const ProcessParams& p, const RunServices& s, Ref& analyser, Ref& comparing) {
  if (s.check_output) s.check_output(p.compare_out, true);
  analyser = s.make_analyser(diff_analyser_args(p, p.elf_file_path, p.elf_debug_file_path));
  comparing = s.make_analyser(diff_analyser_args(p, p.comparing_elf_file_path, p.comparing_elf_debug_file_path));
  s.bindiff(*analyser, *comparing, p.compare_out, p.compare_verbose);
}

// An entry of the ELF's name in "pregenerated" beside the symbol map marks a stub library.
bool is_stub(const ProcessParams& p, const RunServices& s, const std::string& elf_base_name) {
  if (p.out_sym_map_file.empty()) return false;
  return s.path_exists(
      support::posixpath::join(support::posixpath::dirname(p.out_sym_map_file), {"pregenerated", elf_base_name}));
}

void single_elf_run(const ProcessParams& p, const RunServices& s, std::optional<DepsInfo> deps_info,
                    Ref& analyser_ref) {
  auto log = logger();
  check_single_elf_outputs(p, s);
  AnalyserArgs a = analyser_args(p, p.elf_file_path, p.elf_debug_file_path);
  // The writers' DWARF resolver needs only the ELF: it is built beside the symbols and the
  // model, not after them. Whether the ELF is a stub is known from then on.
  std::optional<bool> stub;
  a.on_elf_read = [&p, &s, &stub](ElfAnalyser& analyser) {
    stub = is_stub(p, s, analyser.elf_base_name);
    if (!*stub) start_dwarf_build(analyser);
  };
  a.use_angr = p.use_angr;
  a.allow_stripped = p.allow_stripped;
  a.include_unknown = p.include_unknown;
  a.deps_info = std::move(deps_info);
  a.out_asm_file = p.out_asm_file;
  a.resolve_indirect_jumps = p.resolve_indirect_jumps;
  a.indirect_jumps_timeout = p.indirect_jumps_timeout;
  a.scope_functions = p.scope_functions;
  analyser_ref = s.make_analyser(a);
  RunAnalyser& analyser = *analyser_ref;

  if (!stub) stub = is_stub(p, s, analyser.elf_base_name());
  if (*stub) {
    PELLAM_LOG_INFO(log, "skipping slicing for current elf since its used as stub");
    return;
  }

  analyser.get_elf_data();
  if (p.listing_written) p.listing_written();

  if (p.out_vars_file.empty()) analyser.drop_cfg();

  if (!p.out_elfinfo_file.empty()) analyser.generate_elf_info_file(p.out_elfinfo_file);
  // The symbol map comes before the slice conversion, which reads it: the conversion must
  // see this run's map, never a missing or stale one.
  if (!p.out_sym_map_file.empty()) analyser.generate_symmap_file(p.out_sym_map_file);
  // A compressed symbol map is only its ".gz" copy on disk: the conversion then writes its
  // own map of this run beside the slice file instead of reading a missing one.
  if (!p.slice_to_cfg.empty())
    analyser.slice_to_callgraph(p.slice_to_cfg, p.compress_out_csv ? std::string() : p.out_sym_map_file);
  if (!p.out_plot_file.empty()) analyser.generate_callgraph_file(p.out_plot_file);
  // The report reads the symbol map and the call graph: they are finished before it looks.
  if (analyser.is_fatbin()) analyser.finish_outputs();
  if (analyser.is_fatbin() && s.path_exists(p.out_sym_map_file) && s.path_exists(p.out_plot_file)) {
    std::string report = support::posixpath::join(support::posixpath::dirname(p.out_sym_map_file),
                                                  {analyser.elf_base_name() + ".fatbin.json"});
    analyser.generate_fatbin_file(report, p.out_sym_map_file, p.out_plot_file);
  }
  if (!p.output_file_path.empty()) analyser.generate_segments_file(p.output_file_path);
  if (!p.blocks_file_path.empty()) analyser.generate_blocks_file(p.blocks_file_path);
  // Variable-access discovery works on every path here, so a requested file is always written.
  if (!p.out_vars_file.empty()) analyser.generate_vars_file(p.out_vars_file);
  analyser.finish_outputs();
  if (p.outputs_written) p.outputs_written();
}

}  // namespace

void process_with(const ProcessParams& p, const RunServices& s) {
  set_logger(p.log ? p.log : support::get_logger("vorrel"));
  auto log = logger();
  const double start = wall_clock_seconds();

  Ref analyser;
  Ref comparing;
  std::exception_ptr pending;
  try {
    std::string commit = utility::git_commit_id(module_directory());
    if (!commit.empty()) PELLAM_LOG_INFO(log, "version: {}", commit);
    VorrelUtils::setup_other_loggers(log->level());
    std::optional<DepsInfo> deps_info = VorrelUtils::load_deps_info(p.deps_info_file);

    if (!p.map_test_to_symbol.empty()) {
      s.map_tests(TestImpactArgs{p.map_test_to_symbol, p.architecture, p.show_progress, p.dump_cfg, p.cfg_dir});
    } else if (!p.comparing_elf_file_path.empty()) {
      diff_run(p, s, analyser, comparing);
    } else {
      single_elf_run(p, s, std::move(deps_info), analyser);
    }
  } catch (...) {
    pending = std::current_exception();
  }

  // Final block: always runs. A failing clean-up is reported, but never hides the failure
  // that ended the run.
  std::exception_ptr cleanup_failure;
  auto release = [&](Ref& ref) {
    if (!ref) return;
    try {
      ref->cleanup();
    } catch (...) {
      auto failure = std::current_exception();
      PELLAM_LOG_ERROR(log, "cleanup failed: {}", exception_text(failure));
      if (!cleanup_failure) cleanup_failure = failure;
    }
    ref.reset();
  };
  release(analyser);
  release(comparing);
  // Said only of a run that succeeded: before a failure's line it would read as success.
  if (!pending && !cleanup_failure)
    PELLAM_LOG_INFO(log, "vorrel done in {} seconds", format_seconds(wall_clock_seconds() - start));
  if (pending) std::rethrow_exception(pending);
  if (cleanup_failure) std::rethrow_exception(cleanup_failure);
}

// ------------------------------------------------------------------ this build's services

namespace {

std::atomic<bool> models_left_to_exit{false};

// Keeps the large structures of an analyser alive until the process ends.
void park_until_exit(std::shared_ptr<const void> object) {
  static std::mutex mu;
  static auto* parked = new std::vector<std::shared_ptr<const void>>;  // never freed, by intent
  std::lock_guard lock(mu);
  parked->push_back(std::move(object));
}

class RealRunAnalyser : public RunAnalyser {
 public:
  explicit RealRunAnalyser(std::shared_ptr<ElfAnalyser> analyser) : a_(std::move(analyser)) {}
  const std::shared_ptr<ElfAnalyser>& analyser() const { return a_; }

  std::string elf_base_name() const override { return a_->elf_base_name; }
  bool is_fatbin() const override { return a_->elffile_info && a_->elffile_info->is_fatbin; }
  void get_elf_data() override {
    // The DWARF resolver needs only the ELF: it is built while the model is (when the
    // analyser did not start it already).
    start_dwarf_build(*a_);
    // So is the listing: failing to write it is an output error, whichever path writes it.
    try {
      a_->get_elf_data();
    } catch (const support::OutputError& e) {
      throw VorrelException(VorrelError::IO_ERROR_ON_OUTPUT_FILE, e.what(), std::current_exception());
    }
  }
  void drop_cfg() override { a_->elf_angr_project.reset(); }
  void generate_elf_info_file(const std::string& out) override { vorrel::generate_elf_info_file(context(), out); }
  void slice_to_callgraph(const std::string& slice, const std::string& sym_map) override {
    finish_outputs();  // it reads the symbol map
    vorrel::slice_to_callgraph(context(), slice, sym_map);
  }
  void generate_symmap_file(const std::string& out) override {
    start(out, [out](WriterContext& ctx) { vorrel::generate_symmap_file(ctx, out); });
  }
  void generate_callgraph_file(const std::string& out) override {
    start(out, [out](WriterContext& ctx) { vorrel::generate_callgraph_file(ctx, out); });
  }
  void generate_fatbin_file(const std::string& report, const std::string& sym_map, const std::string& plot) override {
    finish_outputs();  // it reads the symbol map and the call graph
    vorrel::generate_fatbin_file(context(), report, sym_map, plot);
  }
  // The segments file waits for a blocks file asked next: the two are written in one pass
  // over the work items, each item built once for both.
  void generate_segments_file(const std::string& out) override {
    start_pending_segments();
    pending_segments_ = out;
  }
  void generate_blocks_file(const std::string& out) override {
    if (!pending_segments_) {
      start(out, [out](WriterContext& ctx) { vorrel::generate_blocks_file(ctx, out); });
      return;
    }
    const std::string segments = *pending_segments_;
    pending_segments_.reset();
    WriterContext& ctx = context();
    writing_.push_back(std::async(std::launch::async, [&ctx, segments, out] {
      const double begin = wall_clock_seconds();
      vorrel::generate_segments_and_blocks_files(ctx, segments, out, [begin](const std::string& path) {
        PELLAM_LOG_INFO(logger(), "{} written in {:.3f} s", path, wall_clock_seconds() - begin);
      });
    }));
  }
  // Only this writer touches the variable store; the model it reads, the others read too.
  void generate_vars_file(const std::string& out) override {
    start(out, [out](WriterContext& ctx) { vorrel::generate_vars_file(ctx, out); });
  }
  void finish_outputs() override {
    start_pending_segments();
    std::exception_ptr first;
    for (auto& w : writing_) {
      try {
        w.get();
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    writing_.clear();
    if (first) std::rethrow_exception(first);
  }

 private:
  // What the writers read of the analyser, made once the model exists.
  WriterContext& context() {
    if (!ctx_) {
      ctx_ = std::make_unique<WriterContext>(writer_context(a_));
      // Only rows whose successor lies inside another function look blocks up in the
      // model's index: it is built beside the first writers rather than before them.
      if (ctx_->elf_data)
        block_index_ = std::async(std::launch::async, [model = ctx_->elf_data] { model->get_blocks(); });
    }
    return *ctx_;
  }
  // Runs a writer on a thread of its own; each writes its own file in its fixed order, so
  // the files do not depend on which finishes first.
  // Its time is logged, since the log's order no longer shows it.
  void start(const std::string& out, std::function<void(WriterContext&)> write) {
    start_pending_segments();
    WriterContext& ctx = context();
    writing_.push_back(std::async(std::launch::async, [&ctx, out, write = std::move(write)] {
      const double begin = wall_clock_seconds();
      write(ctx);
      PELLAM_LOG_INFO(logger(), "{} written in {:.3f} s", out, wall_clock_seconds() - begin);
    }));
  }
  void start_pending_segments() {
    if (!pending_segments_) return;
    const std::string out = *pending_segments_;
    pending_segments_.reset();
    start(out, [out](WriterContext& ctx) { vorrel::generate_segments_file(ctx, out); });
  }
  std::vector<std::future<void>> writing_;
  std::optional<std::string> pending_segments_;
  std::unique_ptr<WriterContext> ctx_;
  std::future<void> block_index_;

 public:
  void cleanup() override {
    // Writers still running after a failure elsewhere end first; that failure is the one told.
    pending_segments_.reset();
    for (auto& w : writing_)
      if (w.valid()) w.wait();
    writing_.clear();
    if (block_index_.valid()) block_index_.wait();
    if (models_left_to_exit.load()) {
      // Freeing millions of instruction records one by one is work the process exit
      // does at no cost.
      park_until_exit(a_->elf_data);
      park_until_exit(a_->source_lines);
      park_until_exit(a_->moskin);
      park_until_exit(a_->symbol_manager);
      park_until_exit(a_->var_manager);
      park_until_exit(a_->elffile_info);
      if (ctx_) park_until_exit(std::make_shared<WriterContext>(std::move(*ctx_)));
    }
    ctx_.reset();
    a_->cleanup();
  }

 private:
  std::shared_ptr<ElfAnalyser> a_;
};

std::unique_ptr<RunAnalyser> make_real_analyser(const AnalyserArgs& a) {
  // A file that is not an ELF, or a damaged one, is refused by the analyser itself, with the
  // reader's reason: the same error whichever way the analyser is made.
  return std::make_unique<RealRunAnalyser>(ElfAnalyser::create(a));
}

void real_bindiff(RunAnalyser& base, RunAnalyser& comparing, const std::string& out_dir, bool verbose) {
  Bindiff diff(static_cast<RealRunAnalyser&>(base).analyser(), static_cast<RealRunAnalyser&>(comparing).analyser(),
               out_dir, verbose);
  diff.analyse();
}

void real_map_tests(const TestImpactArgs& a) {
  TestImpactMapper(a.mtts_config_path, a.architecture, a.show_progress, a.dump_cfg, a.cfg_dir);
}

bool real_path_exists(const std::string& path) { return drisket::Path::exists(drisket::PathLike{drisket::Uri(path)}); }

}  // namespace

RunServices default_services() {
  return RunServices{make_real_analyser, real_bindiff, real_map_tests, real_path_exists, check_output_location};
}

}  // namespace detail

void process(const ProcessParams& params) { detail::process_with(params, detail::default_services()); }

void leave_models_to_process_exit(bool leave) { detail::models_left_to_exit.store(leave); }

void leave_to_process_exit(std::shared_ptr<const void> object) {
  if (detail::models_left_to_exit.load()) detail::park_until_exit(std::move(object));
}

}  // namespace pellam::vorrel
