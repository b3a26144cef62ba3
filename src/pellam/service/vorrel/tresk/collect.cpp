// ELF collection: one local ELF per traced binary in the ELF work directory, given back its
// symbols where a copy with symbols or a linker map exists.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/cache_file.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/tresk/tresk.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/zelvic/zelvic.h"

namespace pellam::tresk {
namespace fs = std::filesystem;
using drisket::Path;

namespace {

// An S3 object is read whole into memory and hashed there, while a local file is hashed by its
// path. Both give an xxh128 of the contents, so a touched but unchanged input keeps its digest.
std::string content_digest(const std::string& uri) {
  if (utility::is_s3_uri(uri)) return support::xxh128_hex(utility::read_whole_file(uri));
  return utility::hash_file_xxh128(uri);
}

// A file that is missing or can't be opened reads as an empty string. That can't equal a real key,
// because each key starts with the word for the way the ELF was made.
std::string read_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_key(const std::string& path, const std::string& key) {
  fs::create_directories(fs::path(path).parent_path());
  support::write_file(path, key);
}

}  // namespace

SymbolGenerator generate_with_debug_elf() {
  return [](const std::string& elf, const std::string& debug, const std::string& out, Logger log) {
    return zelvic::generate_with_debug_elf(elf, debug, out, std::move(log));
  };
}

SymbolGenerator generate_with_map_file() {
  return [](const std::string& elf, const std::string& map, const std::string& out, Logger log) {
    return zelvic::generate_with_map_file(elf, map, out, std::move(log));
  };
}

// Fills _elf_infos, which decoder_architecture, tornel_command and the decoder's reuse key read,
// so it has to run before them. Each scanned name gets one file in the ELF work directory and one
// entry that points to it.
void TraceDataProcessor::_copy_elf_files_to_temp() {
  std::string elfs_dir = _get_elfs_temp_dir();
  auto scan = _scan_elf_directories();
  auto log = logger();

  // Local inputs go straight to the generator. If either one is on S3, the remote ones are first
  // fetched into a private temporary directory and a local partner is passed through as it is.
  auto gen_elf = [&](const std::string& elf_file, const std::string& sym_file, const std::string& out_file,
                     const SymbolGenerator& gen_fn) {
    auto gen_log = support::get_logger("zelvic");
    support::set_logger_level("zelvic", log->level());
    bool remote = utility::is_s3_uri(elf_file) || utility::is_s3_uri(sym_file);
    if (!remote) {
      gen_fn(elf_file, sym_file, out_file, gen_log);
      return;
    }
    // Separate sub-directories: a stripped ELF and its copy with symbols often share a name.
    fs::path tmp = fs::temp_directory_path() /
                   ("tresk_gen_" + std::to_string(::getpid()) + "_" + support::xxh128_hex(out_file).substr(0, 12));
    // Declared before the first download, so the directory goes away on return and also when a
    // download or the generator throws. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    struct Remove {
      fs::path p;
      ~Remove() {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } remove{tmp};
    auto local = [&](const std::string& uri, const char* sub) -> std::string {
      if (!utility::is_s3_uri(uri)) return uri;
      fs::create_directories(tmp / sub);
      auto f = std::get<drisket::S3File>(*drisket::to_file(uri));
      // The last part of the key becomes a file name under tmp, so safe_local_name must accept it
      // first. An empty part or ".." throws here.
      std::string base = safe_local_name(support::posixpath::basename(f.key));
      return drisket::download_file_s3(f, (tmp / sub).string(), base, log).path;
    };
    gen_fn(local(elf_file, "elf"), local(sym_file, "sym"), out_file, gen_log);
  };

  for (auto& [name, rec] : scan) {
    std::string out = (fs::path(elfs_dir) / name).string();
    bool stripped = false;
    // The copy of an earlier run is reused only when it was made from the same inputs.
    std::string how = !rec.elf_stripped.empty() && !rec.elf_non_stripped.empty() ? "debug"
                      : !rec.elf_stripped.empty() && !rec.map_path.empty()       ? "map"
                      : !rec.elf_non_stripped.empty()                            ? "copy"
                                                                                 : "stripped";
    std::string key = how;
    // Missing sources are skipped, so a key looks like "debug:<digest>:<digest>". The leading word
    // keeps "copy" and "stripped" apart when both have one digest. A map that is set is hashed
    // even when it isn't used, so changing it also rebuilds the ELF.
    for (const auto& src : {rec.elf_stripped, rec.elf_non_stripped, rec.map_path})
      if (!src.empty()) key += ":" + content_digest(src);
    std::string key_file = (fs::path(_get_temp_dir("keys")) / ("elf_" + name + ".key")).string();
    std::error_code ec;
    bool reuse = fs::is_regular_file(out, ec) && read_key(key_file) == key;
    if (!reuse) {
      // The old output goes first, otherwise the existence check after the branches could pass on
      // a stale file.
      fs::remove(out, ec);
      if (how == "debug") {
        PELLAM_LOG_INFO(log, "elf-gen: {} (stripped + non-stripped)", name);
        gen_elf(rec.elf_stripped, rec.elf_non_stripped, out, gen_debug_elf);
      } else if (how == "map") {
        PELLAM_LOG_INFO(log, "elf-gen: {} (stripped + map)", name);
        gen_elf(rec.elf_stripped, rec.map_path, out, gen_map_file);
      } else if (how == "copy") {
        PELLAM_LOG_INFO(log, "copying: {} (non-stripped)", name);
        drisket::copy_file(rec.elf_non_stripped, out, log);
      } else {
        PELLAM_LOG_INFO(log, "copying: {} (stripped)", name);
        drisket::copy_file(rec.elf_stripped, out, log);
        stripped = true;
      }
      if (!fs::is_regular_file(out, ec)) throw std::runtime_error("failed to create temp file: " + name);
      // Stored after the output is known to exist, so a first build that fails leaves no key to
      // match.
      write_key(key_file, key);
    } else {
      // Reuse skips the branches that set the flag, so it is derived from the chosen way instead.
      stripped = how == "stripped";
    }
    ELFProcInfo& info = _elf_infos.insert_or_assign(name, ELFProcInfo(rec.elf_arch, rec.elf_mode, rec.cache_path));
    info.elf_path = out;
    info.stripped = stripped;
    info.task_magics = rec.task_magics;
  }
}

}  // namespace pellam::tresk
