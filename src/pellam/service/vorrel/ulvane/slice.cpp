// The slice sub-command: one ELF analysed by the core, which writes every requested output at
// its final place (local directory or S3 prefix).
#include <filesystem>
#include <system_error>

#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/ulvane/internal.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/run/process.h"

namespace pellam::ulvane {

using vorrel::VorrelError;
using vorrel::VorrelException;

namespace {

// The input's own file name. For a local input (a plain path or a file:// URI) that is the
// whole last component, "#" and "?" included; for an S3 object the last part of its key.
std::string elf_filename(const std::string& elf) {
  // A URI that to_file cannot parse gives an empty name instead of an error here; download_file
  // later rejects the same URI with "invalid file instance".
  std::optional<drisket::File> f = drisket::to_file(elf);
  if (!f) return "";
  if (auto* s3 = std::get_if<drisket::S3File>(&*f)) return support::posixpath::basename(s3->key);
  return support::posixpath::basename(std::get<drisket::LocalFile>(*f).path);
}

// An output that was not asked for has an empty name, and it must stay empty: joined to dir it
// would turn into a path to the directory itself.
std::string join_or_empty(const std::string& dir, const std::string& name) {
  return name.empty() ? "" : support::posixpath::join(dir, {name});
}

}  // namespace

void do_slice(const SliceArgs& args) {
  try {
    SliceArgs a = args;
    auto log = logger();
    // With none of the five output flags set, all five are turned on. The asm flag takes no part
    // in the test, so asking for asm alone yields the listing plus the five others.
    if (!a.dot && !a.seg && !a.blc && !a.sym && !a.var) a.dot = a.seg = a.blc = a.sym = a.var = true;
    PELLAM_LOG_INFO(log, "slice: {}. arc: {}. dot: {:d}. seg: {:d}. blc: {:d}. sym: {:d}. var: {:d}. asm: {:d}", a.elf,
                    a.arc.value_or("None"), a.dot, a.seg, a.blc, a.sym, a.var, a.asm_);
    PELLAM_LOG_INFO(log, "out: {}", a.out);

    const std::string name = elf_filename(a.elf);
    auto named = [&](bool on, const char* suffix) { return on ? name + suffix : std::string(); };
    const std::string dot_name = named(a.dot, ".callgraph.dot"), seg_name = named(a.seg, ".segments.csv"),
                      blc_name = named(a.blc, ".blocks.csv"), sym_name = named(a.sym, ".symmap.csv"),
                      var_name = named(a.var, ".vars.csv"), asm_name = named(a.asm_, ".asm"),
                      elfinfo_name = name + ".elfinfo.csv";

    std::string deps_filepath;
    if (a.deps_info) {
      // An empty deps_path counts as not given and falls back to the output directory.
      const std::string dir = a.deps_path && !a.deps_path->empty() ? *a.deps_path : a.out;
      deps_filepath = support::posixpath::join(dir, {DEPS_INFO_JSON_FILE_NAME});
    }

    std::string out = a.out;
    while (!out.empty() && (out.back() == '/' || out.back() == '\\')) out.pop_back();
    // An S3 prefix needs no directory, so only a missing local one is created, parents included.
    // This comes before staging, so an unusable output directory fails before a download is spent
    // on it.
    if (!drisket::Path::is_s3(out) && !drisket::Path::exists(out)) {
      std::error_code ec;
      std::filesystem::create_directories(out, ec);
      if (ec)
        throw VorrelException(VorrelError::IO_ERROR_ON_OUTPUT_FILE,
                              "cannot create directory '" + out + "': " + ec.message());
    }

    detail::WorkDir work;
    // Wex mode rewrites symbol values inside the ELF, so it asks for a private copy; without one
    // the user's own file would be changed. The staged file may lie in work.path(), so work has to
    // stay in scope until process() returns.
    drisket::LocalFile elf_file = download_file(a.elf, work.path(), a.wex_mode);
    elf_file = preprocess_elf(elf_file, a.wex_mode, a.arc, a.filter_functions, a.show_progress, a.elf);
    // Checks the path that preprocess_elf returned, since that is the file the core reads, while
    // a.elf keeps the user's name in the message.
    ensure_elf_exists(elf_file.path, a.elf);

    vorrel::ProcessParams p;
    p.elf_file_path = elf_file.path;
    p.elf_name = a.elf;  // elf_file may be a staged copy, gone after the run
    p.output_file_path = join_or_empty(out, seg_name);
    p.blocks_file_path = join_or_empty(out, blc_name);
    p.out_sym_map_file = join_or_empty(out, sym_name);
    p.out_vars_file = join_or_empty(out, var_name);
    p.out_plot_file = join_or_empty(out, dot_name);
    p.out_elfinfo_file = join_or_empty(out, elfinfo_name);
    p.out_asm_file = join_or_empty(out, asm_name);
    p.filter_functions = a.filter_functions;
    p.compress_out_csv = a.compress_out_csv;
    p.architecture = a.arc.value_or("");
    p.deps_info_file = deps_filepath;
    p.use_angr = a.use_angr;
    p.allow_stripped = a.allow_stripped;
    p.include_unknown = a.include_unknown;
    p.show_progress = a.show_progress;
    p.resolve_indirect_jumps = a.resolve_indirect_jumps;
    p.indirect_jumps_timeout = a.indirect_jumps_timeout;
    p.log = log;
    vorrel::process(p);
  } catch (...) {
    detail::rethrow_guarded("slice failed: ");
  }
}

}  // namespace pellam::ulvane
