// The bundle loader, the module-level run, the progress displays and the trace shrinker.
#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "pellam/service/vorrel/corlath/corlath.h"
#include "pellam/service/vorrel/support/csv.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/utility/utility.h"

namespace fs = std::filesystem;

namespace pellam::corlath {

namespace {
// Turns a bundle directory into input for the trace validator, and can cut a trace table down to a
// small test copy. validate binds the caller's logger, lets get_bundle_data pick the trace and the
// usable ELFs, logs a summary and hands both to TraceDataValidator. The logger, the options and
// the address hooks are process-wide objects created on first use, so options and hooks must be
// set before a run reads them. shrink_trace_data stands apart from that flow: it copies selected
// records as raw text and parses them only to choose.
support::LoggerHolder& holder() {
  static support::LoggerHolder h("corlath");
  return h;
}

// Entry names in the file system's own listing order (not sorted), without "." and "..".
std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) throw RuntimeError("cannot list directory " + dir + ": " + std::strerror(errno));
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

// Resolves symlinks and dot segments so that one file has one spelling; if the lookup fails, the
// path is returned as given rather than raising an error.
std::string resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return (ec ? p : r).string();
}
}  // namespace

Logger logger() { return holder().get(); }
void set_logger(Logger log) { holder().set(std::move(log)); }

Options& args() {
  static Options o;
  return o;
}

// An ExecutionValidator copies the entry for its ELF's hash while it is being constructed, so a
// hook added later does not reach validators that already exist.
std::map<std::string, HookTable>& MANUAL_ADDRESS_HOOKS() {
  static std::map<std::string, HookTable> hooks;
  return hooks;
}

// Throws for an unusable directory, an ELF that cannot be opened or a damaged one, but not for
// missing content: an absent trace or absent ELFs leave their fields empty, and the caller must
// check for that.
BundleData get_bundle_data(const std::string& bundle) {
  std::error_code ec;
  // A path that is not there is said so, as every program says it.
  if (!bundle.empty() && !fs::exists(bundle, ec) && !ec)
    throw RuntimeError("Error parsing arguments. " + support::os_error_text(ENOENT, bundle));
  // An empty path skips the check above and is reported here.
  if (bundle.empty() || !fs::is_directory(bundle, ec))
    throw RuntimeError("Error parsing arguments. Bundle path " + bundle + " is not a directory.");
  BundleData out;
  std::string symbols;
  for (const auto& name : list_dir(bundle)) {
    std::string entry = resolved(fs::path(bundle) / name);
    // The first match in listing order wins, so with several trace files in the bundle the choice
    // depends on the file system. The directory is matched by its listed name, not its resolved
    // one, so a symlink called "symbols" works too.
    if (out.trace.empty() && TraceDataValidator::is_trace_file(entry)) {
      out.trace = entry;
    } else if (symbols.empty() && name == "symbols" && fs::is_directory(entry, ec)) {
      symbols = entry;
    }
    if (!out.trace.empty() && !symbols.empty()) break;
  }
  if (symbols.empty()) return out;
  for (const auto& name : list_dir(symbols)) {
    std::string elf_path = resolved(fs::path(symbols) / name);
    // Only regular files can be ELFs; a sub-directory or a device is passed over.
    if (!fs::is_regular_file(elf_path, ec)) continue;
    std::ifstream in(elf_path, std::ios::binary);
    if (!in) throw RuntimeError("cannot open " + elf_path + " for reading");
    char magic[4] = {};
    in.read(magic, 4);
    // The count check rejects files shorter than four bytes. The literal is split because a hex
    // escape takes every hex digit after it, and the "E" of "ELF" would be read as part of "\x7f".
    if (in.gcount() != 4 || std::string_view(magic, 4) != std::string_view("\x7f"
                                                                           "ELF",
                                                                           4))
      continue;
    in.close();
    auto elf = support::ElfReader::open(elf_path);  // a damaged ELF ends the run (ElfError)
    std::string machine = elf->machine_name();
    if (std::find(SUPPORTED_ARCHITECTURES.begin(), SUPPORTED_ARCHITECTURES.end(), machine) ==
        SUPPORTED_ARCHITECTURES.end())
      continue;
    if (!out.arch.empty() && machine != out.arch) {
      PELLAM_LOG_WARNING(logger(),
                         "ELF architecture {{{}}} mismatch with previous {{{}}}. Skipping elf and proceeding with "
                         "first encountered architecture.",
                         machine, out.arch);
      continue;
    }
    // The first supported ELF fixes the architecture, so arch is empty exactly when no ELF was
    // accepted.
    if (out.arch.empty()) out.arch = machine;
    bool pic = utility::is_pic(*elf);
    // Two names in the directory may resolve to the same file, for instance through a symlink;
    // that file keeps one entry, at its first position.
    auto it = std::find_if(out.elfs.begin(), out.elfs.end(), [&](const auto& e) { return e.first == elf_path; });
    if (it == out.elfs.end())
      out.elfs.emplace_back(elf_path, pic);
    else
      it->second = pic;
  }
  return out;
}

// The logger passed in stays bound as the module logger after the call returns.
bool validate(const std::string& bundle, Logger logger_obj) {
  set_logger(std::move(logger_obj));
  BundleData data = get_bundle_data(bundle);
  if (data.trace.empty() || data.elfs.empty()) {
    PELLAM_LOG_ERROR(logger(), "Bundle structure is incorrect or the architecture is not supported for validation.");
    return false;
  }
  auto line = [](const std::string& label, const std::string& value) {
    std::string l = label;
    // Pads to the width of "Bundle", so "ELF" gains three spaces; a label longer than six
    // characters would be cut.
    l.resize(6, ' ');
    return l + " | " + value;
  };
  std::string header = "Validating data\n" + std::string(50, '-') + "\n" + line("Bundle", bundle) + "\n" +
                       line("Trace", fs::path(data.trace).filename().string());
  for (const auto& [path, pic] : data.elfs) header += "\n" + line("ELF", fs::path(path).filename().string());
  PELLAM_LOG_INFO(logger(), "{}", header);
  TraceDataValidator v(data.trace, data.elfs, args().run_execution_validator, data.arch);
  return v.validate();
}

std::unique_ptr<support::ProgressBar> initialize_progress_bar(const std::string& title, size_t total) {
  return std::make_unique<support::ProgressBar>(title, total, true);
}

void silence_loggers() {
  // Loggers of the loaders and engines a replay framework would bring; kept quiet so that a
  // host embedding such libraries beside this module sees only fatal records from them.
  for (const char* name :
       {"cle.loader", "cle.backends.externs", "cle.backends.elf.elf", "angr.analyses.cfg.cfg_fast",
        "angr.analyses.propagator.engine_vex.SimEnginePropagatorVEX", "angr.simos.userland", "angr.engines.successors",
        "angr.analyses.cfg.cfg_base", "angr.storage.memory_mixins.default_filler_mixin"})
    support::set_logger_level(name, spdlog::level::critical);
}

namespace {

// Reads whole CSV records as raw text (a quoted cell may hold line breaks), so that the
// copy keeps every byte of the kept rows.
bool read_raw_record(std::istream& in, std::string& raw) {
  raw.clear();
  std::string line;
  bool in_quotes = false;
  while (std::getline(in, line)) {
    raw += line;
    // At end of file without a final line break none is added, so the record matches the input
    // byte for byte.
    if (!in.eof()) raw += '\n';
    // Only the parity of quotes matters: an escaped quote is written as two and flips the state
    // twice. A line holding a,"x leaves it open, so the next line joins the same record.
    for (char c : line)
      if (c == '"') in_quotes = !in_quotes;
    if (!in_quotes) return true;
  }
  // Reached at end of input; a record whose quote never closes is still handed out once.
  return !raw.empty();
}

}  // namespace

std::optional<std::string> shrink_trace_data(const std::string& trace) {
  std::error_code ec;
  if (trace.empty() || !fs::is_regular_file(trace, ec)) return std::nullopt;
  std::ifstream in(trace, std::ios::binary);
  if (!in) throw RuntimeError("cannot open " + trace + " for reading");
  std::string raw;
  if (!read_raw_record(in, raw)) throw RuntimeError("No columns to parse from file");
  // Each record gets its own reader, so the cells are used only for choosing while the raw text is
  // what gets written.
  auto parse = [&](const std::string& text) {
    std::istringstream s(text);
    support::csv::Reader r(s, trace);
    std::vector<std::string> cells;
    r.read_row(cells);
    return cells;
  };
  auto header = parse(raw);
  auto col = std::find(header.begin(), header.end(), "r.path_ids");
  if (col == header.end()) throw RuntimeError("'r.path_ids'");
  const size_t path_col = static_cast<size_t>(col - header.begin());
  std::vector<std::string> suffixes;
  // With TEST_NUM_CTXS at 2 these are "_0" and "_1". The underscore matters: "7_1" is kept, while
  // "7_11" is not.
  for (int i = 0; i < TEST_NUM_CTXS; ++i) suffixes.push_back("_" + std::to_string(i));

  fs::path out_path = fs::path(trace).parent_path() / ("test_" + fs::path(trace).filename().string());
  try {
    support::FileStream out(out_path.string());
    auto put = [&](const std::string& prefix, const std::string& record) {
      out << prefix << record;
      if (record.empty() || record.back() != '\n') out << '\n';
    };
    // The empty first header cell names the index column that each kept row starts with.
    put(",", raw);
    size_t index = 0;
    while (read_raw_record(in, raw)) {
      auto cells = parse(raw);
      if (cells.empty()) continue;  // blank lines are no rows
      // A row too short to have the path column reads as an empty path, which matches no suffix,
      // so it is dropped.
      std::string_view path = path_col < cells.size() ? std::string_view(cells[path_col]) : std::string_view();
      for (const auto& s : suffixes)
        if (path.ends_with(s)) {
          put(std::to_string(index) + ",", raw);
          break;
        }
      // Dropped rows count as well, so the number is the row's position in the source table: if
      // rows 0 and 3 are kept, they are written with 0 and 3.
      ++index;
    }
    // Closing inside the try lets an IoError raised by the close become the same RuntimeError as
    // one raised while writing.
    out.close();
  } catch (const support::IoError&) {
    throw RuntimeError("cannot write " + out_path.string());
  }
  return out_path.string();
}

}  // namespace pellam::corlath
