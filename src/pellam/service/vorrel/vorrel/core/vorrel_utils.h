#pragma once
// VorrelUtils: the core's stateless helpers shared by the run driver, the analyser, the
// writers and the diff. Never instantiated; every operation is a static member.
#include <spdlog/common.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "pellam/service/vorrel/support/ordered_map.h"
#include "pellam/service/vorrel/support/python_errors.h"
#include "pellam/service/vorrel/vorrel/core/deps_info.h"

namespace pellam::vorrel {

// A value of the wrong kind where a document or an argument must have one.
using support::TypeError;

class VorrelUtils {
 public:
  VorrelUtils() = delete;

  // True when the path is non-empty, exists and is a regular file (links followed).
  static bool validate_file_path(const std::string& file_path = "");

  // Writes input_file_path + ".gz" (one gzip member, level 9) and, with remove_original,
  // deletes the plain file. A missing or irregular input is logged and then fails like
  // any other copy error: VorrelException INTERNAL_ERROR "compressing csv file failed: ...".
  static void compress_csv_file(const std::string& input_file_path = "", bool remove_original = false);

  // Quiets the CFG framework's and loader's loggers (error level) and gives the DWARF line
  // reader's logger "ambrel" the given level; nullopt makes it follow its ancestors.
  static void setup_other_loggers(std::optional<spdlog::level::level_enum> internal_loggers_level);

  // "gen__" + the path's last component with "." and "-" turned into "_" + "__".
  static std::string get_elf_prefix(const std::string& elf_file);

  // A negative number as the unsigned reading of its two's-complement form in one bit more
  // than its magnitude needs (-1 -> 3, -4 -> 12); a non-negative number unchanged. The
  // result of -2^63 needs 65 bits, hence the 128-bit type.
  static __int128 convert_twos_complement(__int128 number);

  // The dependency-information document (local path or S3 URI, UTF-8 JSON). "" gives an
  // empty map; a top-level null gives nullopt; any other top level, or an inner value that
  // is not a map of texts, throws TypeError. Read and parse errors propagate.
  static std::optional<DepsInfo> load_deps_info(const std::string& filename);
};

}  // namespace pellam::vorrel
