/*
 * Gathers helpers for files, logger levels, names and numbers. compress_csv_file delegates the
 * copying to gzip_copy, which reports trouble as runtime_error, and wraps whatever escapes in a
 * VorrelException. load_deps_info checks each level of a JSON document while copying it into an
 * ordered map. The helpers keep no state of their own, but setup_other_loggers changes logger
 * levels that outlast the call.
 */
#include "pellam/service/vorrel/vorrel/core/vorrel_utils.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/text_input.h"
#include "pellam/service/vorrel/utility/utility.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"

namespace pellam::vorrel {
namespace fs = std::filesystem;

namespace {

// The loggers of the CFG framework and its loader, quieted so only our own lines show.
constexpr const char* FRAMEWORK_LOGGERS[] = {
    "cle.loader",
    "cle.backends.externs",
    "cle.backends.elf.elf",
    "angr.analyses.cfg.cfg_fast",
    "angr.analyses.propagator.engine_vex.SimEnginePropagatorVEX",
    "angr.simos.userland",
    "angr.storage.memory_mixins.default_filler_mixin",
};

void gzip_copy(const std::string& input, const std::string& output) {
  std::ifstream in(input, std::ios::binary);
  if (!in) throw std::runtime_error(support::os_error_text(errno ? errno : ENOENT, input));
  // Cleared so that a non-zero value after gzopen comes from gzopen; zlib can fail without setting
  // errno, and EIO then stands in.
  errno = 0;
  gzFile out = gzopen(output.c_str(), "wb9");
  if (!out) throw std::runtime_error(support::os_error_text(errno ? errno : EIO, output));
  std::vector<char> chunk(1 << 20);
  try {
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      std::streamsize got = in.gcount();
      // A short last read puts the stream in a failed state but still delivers its bytes, so
      // gcount decides: 2.5 MiB arrives as two full chunks and one of 524288 bytes. An empty input
      // stops here at once.
      if (got <= 0) break;
      if (gzwrite(out, chunk.data(), static_cast<unsigned>(got)) != got) {
        int zerr = 0;
        // The text belongs to the gzip stream, so it is copied into the exception before the
        // handler below closes the stream.
        const char* text = gzerror(out, &zerr);
        throw std::runtime_error(std::string("writing ") + output + " failed: " + (text ? text : "gzip error"));
      }
    }
    // Reaching the end also sets the fail bit; only the bad bit tells a real read error.
    if (in.bad()) throw std::runtime_error("reading " + input + " failed");
  } catch (...) {
    gzclose(out);
    throw;
  }
  // Closing flushes the remaining data and the gzip trailer, so a full disk may show only here. It
  // stays outside the try block because the handler would close the stream a second time.
  if (gzclose(out) != Z_OK) throw std::runtime_error("closing " + output + " failed");
}

unsigned bit_length(unsigned __int128 magnitude) {
  unsigned bits = 0;
  while (magnitude) {
    ++bits;
    magnitude >>= 1;
  }
  return bits;
}

}  // namespace

bool VorrelUtils::validate_file_path(const std::string& file_path) {
  if (file_path.empty()) return false;
  std::error_code ec;
  if (!fs::exists(file_path, ec)) return false;
  return fs::is_regular_file(file_path, ec);
}

void VorrelUtils::compress_csv_file(const std::string& input_file_path, bool remove_original) {
  auto log = logger();
  std::error_code ec;
  // The two checks only log and do not end the call: a missing file produces both messages, and
  // the failure itself then comes from gzip_copy.
  if (!fs::exists(input_file_path, ec))
    PELLAM_LOG_ERROR(log, "{}", "Non existing csv file " + input_file_path + " could not be compressed.");
  if (!fs::is_regular_file(input_file_path, ec))
    PELLAM_LOG_ERROR(log, "{}", "Not a file " + input_file_path + " could not be compressed.");
  try {
    gzip_copy(input_file_path, input_file_path + ".gz");
    // Runs only after gzip_copy has closed the output successfully, so a failed compression keeps
    // the plain file. A failed removal throws and is wrapped too.
    if (remove_original) fs::remove(input_file_path);
  } catch (...) {
    rethrow_wrapped("compressing csv file failed: ");
  }
}

void VorrelUtils::setup_other_loggers(std::optional<spdlog::level::level_enum> internal_loggers_level) {
  for (const char* name : FRAMEWORK_LOGGERS) support::set_logger_level(name, spdlog::level::err);
  if (internal_loggers_level)
    support::set_logger_level("ambrel", *internal_loggers_level);
  else
    support::reset_logger_level("ambrel");
  // The DWARF resolver's logger takes its own level on first use; touch it first so the
  // run's level, set after, holds (-l WARNING shows none of its INFO lines).
  moskin::logger();
  if (internal_loggers_level) support::set_logger_level(moskin::PROGRAM_NAME, *internal_loggers_level);
}

// "/a/libfoo-1.so" gives "gen__libfoo_1_so__"; a path ending in "/" has an empty last component
// and gives "gen____".
std::string VorrelUtils::get_elf_prefix(const std::string& elf_file) {
  std::string name = fs::path(elf_file).filename().string();
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return "gen__" + name + "__";
}

__int128 VorrelUtils::convert_twos_complement(__int128 number) {
  if (number >= 0) return number;
  // Adding 1 before negating avoids overflow for -2^127, whose positive counterpart does not fit
  // the signed type.
  unsigned __int128 magnitude = static_cast<unsigned __int128>(-(number + 1)) + 1;
  // For -4 the magnitude 4 needs 3 bits, so bits is 4, the modulus 16 and the result 12.
  unsigned bits = bit_length(magnitude) + 1;
  // bits <= 129 only for -2^127, far outside any immediate; 2^bits still fits below.
  if (bits >= 127) return number;
  // bits is at most 126 here, so the shifted value fits the signed type; larger magnitudes were
  // returned unchanged, still negative.
  __int128 modulus = static_cast<__int128>(1) << bits;
  return modulus + number;
}

std::optional<DepsInfo> VorrelUtils::load_deps_info(const std::string& filename) {
  if (filename.empty()) return DepsInfo{};
  // The ordered JSON type keeps the members in file order, which DepsInfo relies on to let the
  // first matching import decide.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(utility::read_whole_file(filename));
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object())
    throw TypeError("dependency information must be a JSON object, not " + std::string(doc.type_name()));
  DepsInfo out;
  for (const auto& [elf_name, imports] : doc.items()) {
    if (!imports.is_object())
      throw TypeError("dependency information of " + elf_name + " must be a JSON object, not " +
                      std::string(imports.type_name()));
    // Indexing creates the entry even when imports is empty, so an ELF listed with {} is still
    // present in the result.
    auto& entry = out[elf_name];
    for (const auto& [symbol, library] : imports.items()) {
      // Checked before the conversion so that a wrong kind, null included, raises a TypeError
      // naming the symbol and the ELF instead of the JSON library's own error.
      if (!library.is_string())
        throw TypeError("library of " + symbol + " in " + elf_name + " must be a string, not " +
                        std::string(library.type_name()));
      entry[symbol] = library.get<std::string>();
    }
  }
  return out;
}

}  // namespace pellam::vorrel
