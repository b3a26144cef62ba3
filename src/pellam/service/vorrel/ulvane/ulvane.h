#pragma once
// The combined front end: one program, five sub-commands, each running one analysis in this
// process. `slice` and `diff` stage their ELFs (local path, file:// or s3:// URI) into
// temporary work directories, optionally rewrite the symbol values (wex mode) and run the
// core; `stack-depth`, `deps` and `ostrell` hand the user's paths to their analysis as given.
//
//   int status = run({"-l", "debug", "slice", "s3://bucket/app.elf", "out/", "--symmap"});
//
// Every step turns a lower failure into a VorrelException with a fixed message prefix and a
// code; run() logs it and returns the code as the exit status (0 success, 1 a failure of
// another kind, 2 a usage error or INTERNAL_ERROR, 3 bad input, 5 an output that cannot be
// written). The library never ends the process and never configures logging: the program's
// main does that.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/python_errors.h"

namespace pellam::ulvane {

using Json = nlohmann::ordered_json;

inline constexpr const char* DEPS_INFO_JSON_FILE_NAME = "deps-info.json";
// Rebuilding a stripped ELF with a symbol table from the core's symbol map is off.
inline constexpr bool GEN_ELF_FOR_STRIPPED_ELF = false;

// The logger named "ulvane"; every step logs through it and hands it to the core.
std::shared_ptr<spdlog::logger> logger();

// ---- command line ------------------------------------------------------------------------

std::unique_ptr<support::ArgumentParser> make_parser();
// Parses the arguments after the program name. Throws support::ParseExit for help and usage
// errors; any other failure becomes VorrelException(INTERNAL_ERROR, "parsing arguments failed: ...").
support::Namespace parse_args(const std::vector<std::string>& args);

int run(const std::vector<std::string>& args);  // args without the program name
int run(int argc, char** argv);

// ---- staging (local, file:// and s3:// inputs) ---------------------------------------------

// A local input is used in place unless a private copy is asked for or it is a stripped ELF;
// then it is copied into temp_dir under its own name. An S3 object is downloaded into
// temp_dir. Any failure: VorrelException(INTERNAL_ERROR, "downloading file failed: ...").
drisket::LocalFile download_file(const std::string& uri, const std::string& temp_dir, bool copy_local = false);
// VorrelException(BAD_INPUT_ERROR) "file not found: <elf>" unless a regular file, then
// "file is not elf: <elf>" unless an ELF.
// `name`: the user's name of the file, when `elf` is a staged copy of it.
void ensure_elf_exists(const std::string& elf, const std::string& name = "");

// Delivers the entries of src_dir (one level) to a local directory (moved or copied) or an S3
// prefix (uploaded); entries whose absolute normalised path is that of a skip file are left.
// Any failure: VorrelException(INTERNAL_ERROR, "uploading file failed: ...").
void upload_files(const std::string& src_dir, const std::string& dst, bool move_local,
                  const std::vector<drisket::LocalFile>& skip_files);

// ---- pre-processing ----------------------------------------------------------------------

// Wex mode: every FUNC/OBJECT entry of .symtab whose value the symbol extractor moves gets
// the new value; only those st_value bytes of the file change. Any failure other than a
// VorrelException: VorrelException(INTERNAL_ERROR, "elf pre-processing failed: ...").
// `name`: the user's name of the ELF that elf_file is a staged copy of, for the warnings.
drisket::LocalFile preprocess_elf(drisket::LocalFile elf_file, bool wex_mode,
                                  const std::optional<std::string>& architecture, bool filter_functions,
                                  bool show_progress, const std::string& name = "");
// The .symtab rewrite alone; returns the number of entries changed (the file is rewritten
// only when that is above 0).
int patch_symbol_values(const std::string& elf_path);
// Rebuilds a stripped ELF with a symbol table made from the core's symbol map, next to it
// (path + ".elf.gen"); returns the path the analysis continues on. Runs only when
// GEN_ELF_FOR_STRIPPED_ELF is on.
std::string regenerate_stripped_elf(const std::string& elf_path, const std::optional<std::string>& architecture,
                                    bool filter_functions, bool show_progress, const std::string& name = "");

// ---- sub-commands ------------------------------------------------------------------------

struct SliceArgs {
  std::string elf;
  std::optional<std::string> arc;
  bool dot = false, seg = false, blc = false, sym = false, var = false, asm_ = false;
  std::string out;
  bool wex_mode = false;
  bool compress_out_csv = false;
  bool filter_functions = false;
  bool deps_info = false;
  std::optional<bool> use_angr;
  bool show_progress = false;
  std::optional<std::string> deps_path;
  bool allow_stripped = false;
  bool include_unknown = false;
  bool resolve_indirect_jumps = true;
  int64_t indirect_jumps_timeout = -1;
};
void do_slice(const SliceArgs& a);

struct DiffArgs {
  std::string elf1, elf2;
  std::optional<std::string> arc;
  std::string out;
  bool wex_mode = false;
  bool compress_out_csv = false;
  bool filter_functions = false;
  bool show_progress = false;
};
void do_diff(const DiffArgs& a);

// Prints the memory report of one ELF (or the delta of two) as indented JSON.
void do_ostrell(const std::string& elf_path, const std::optional<std::string>& comparing_elf_path,
                const std::optional<std::string>& map_file, int64_t top_n);
// Writes the dependency info: `output` names the .json file, or a directory that receives
// deps-info.json.
void do_deps(const std::string& input_path, const std::string& output, const std::string& pregenerated);
// The output path do_deps hands on.
std::string deps_output_path(std::string output);

struct StackDepthArgs {
  std::optional<std::string> elf;
  std::optional<std::string> asm_path;
  std::optional<std::string> callgraph_dot;
  std::optional<std::string> architecture;
  std::optional<int64_t> stack_budget;
  int64_t threshold = 50;
  std::optional<std::string> entry_functions;
  int64_t max_recursion_depth = 1;
  int64_t unknown_callee_size = 64;
};
void do_stack_depth(const StackDepthArgs& a);
// With `size` set, stack-depth on an ELF sizes the allocator to it before the core runs, as
// the core's own program does: for the program only, as the allocator is the whole process's
// (a process that loads the library keeps its own settings). Off by default.
void size_allocator_to_elf(bool size);
// "a, b,,c" -> {"a", "b", "", "c"}; none or empty -> none.
std::optional<std::vector<std::string>> entry_list(const std::optional<std::string>& text);

// Indented ASCII JSON with one line break, on standard output.
void print_report(const Json& report);

// ---- the neighbouring analyses -------------------------------------------------------------

// What the three report sub-commands call. Each default forwards to its analysis in this
// build; tests put recording fakes in their place.
struct StackDepthElfCall {
  std::string elf_path;
  std::optional<std::string> architecture;
  std::optional<std::vector<std::string>> entry_functions;
  std::optional<int64_t> stack_budget;
  int64_t threshold_pct = 50;
  int64_t max_recursion_depth = 1;
  int64_t unknown_callee_size = 64;
};
struct StackDepthListingCall {
  std::string asm_path;
  std::string architecture;
  std::optional<std::string> callgraph_dot_path;
  // The ELF the listing was made from, when named: it gives the bytes of the constant pools,
  // which the listing's data lines write without their zero bytes.
  std::optional<std::string> elf_path;
  std::optional<std::vector<std::string>> entry_functions;
  std::optional<int64_t> stack_budget;
  int64_t threshold_pct = 50;
  int64_t max_recursion_depth = 1;
  int64_t unknown_callee_size = 64;
};
struct OstrellCall {
  std::string elf_path;
  std::optional<std::string> comparing_elf_path;
  std::optional<std::string> map_file;
  int64_t top_n = 10;
};

// A path that does not exist, as the analyses report it; the sub-commands map it to their
// own "file not found: " / "writing to file failed: " errors.
using support::FileNotFoundError;

struct Neighbours {
  std::function<Json(const StackDepthElfCall&)> analyze_quillet;
  std::function<Json(const StackDepthListingCall&)> analyze_from_files;
  std::function<void(const std::string& path, const std::string& out_file, const std::string& pregenerated)>
      kelbrin_process;
  std::function<Json(const OstrellCall&)> ostrell;
};
// The analyses of this build.
Neighbours default_neighbours();
// The ones the sub-commands use now; set_neighbours(default_neighbours()) restores them.
const Neighbours& neighbours();
void set_neighbours(Neighbours n);

}  // namespace pellam::ulvane
