// The pettrice program: one CUDA host ELF in, its fat-binary report out.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/pettrice/internal.h"
#include "pellam/service/vorrel/pettrice/pettrice.h"
#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/elf_reader.h"
#include "pellam/service/vorrel/support/json_text.h"
#include "pellam/service/vorrel/support/program.h"
#include "pellam/service/vorrel/support/text_input.h"

namespace fs = std::filesystem;

namespace pellam::pettrice {

// Handles one ELF. A file that is not a fat binary is logged and gets no report, but the call
// returns normally, so the program still exits with 0.
void run_cuda_analyser(const std::string& input_path, const std::string& output_path, const std::string& symmap_path) {
  PELLAM_LOG_INFO(logger(), "running cuda analyser");
  CudaAnalyser analyser(input_path, symmap_path);
  CudaFatbinAnalyses result = analyser.analyse();
  if (result.is_fatbin) {
    // The report name is the ELF's file name with the constant appended directly; in the program,
    // main() has created the directory by now.
    write_fatbin_report(output_path + "/" + analyser.elf_file_name + PETTRICE_ANALYSE_REPORT_NAME, result.fatbin);
  } else {
    PELLAM_LOG_WARNING(logger(), "file {} is not a fatbin.", input_path);
  }
}

std::vector<std::pair<std::string, std::vector<std::string>>> identify_fatbins(const std::string& directory_path) {
  PELLAM_LOG_INFO(logger(), "identifying fatbins");
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // Top-down, one directory's files before its sub-directories, links to directories not
  // followed, unreadable directories skipped.
  std::vector<std::string> pending{directory_path};
  std::error_code ec;
  // A path that is missing or not a directory gives an empty list, not an error.
  if (!fs::is_directory(directory_path, ec)) return out;
  while (!pending.empty()) {
    // Copied, since the erase below invalidates a reference to the front.
    std::string dir = pending.front();
    pending.erase(pending.begin());
    std::vector<std::string> files, subdirs;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const auto& entry = *it;
      std::error_code e2;
      // is_directory() follows links, so a link to a directory matches neither branch and is
      // dropped, which also keeps link cycles out of the walk. Links to files count as files.
      if (entry.is_directory(e2) && !entry.is_symlink(e2))
        subdirs.push_back(entry.path().string());
      else if (!entry.is_directory(e2))
        files.push_back(entry.path().filename().string());
    }
    for (const auto& f : files) {
      std::string path = dir + "/" + f;
      auto [flag, needed] = CudaAnalyser::is_cuda_fatbin(path);
      if (flag) out.emplace_back(path, needed);
    }
    // Inserting at the front makes the walk depth-first: with root holding a and b, and a holding
    // x, pending goes from root to a, b, then a/x, b, then b.
    pending.insert(pending.begin(), subdirs.begin(), subdirs.end());
  }
  return out;
}

namespace {

std::unique_ptr<support::ArgumentParser> make_parser() {
  auto p = std::make_unique<support::ArgumentParser>(
      "pettrice",
      "CUDA fat-binary analyser: finds the cubins and PTX files of a CUDA host ELF with the CUDA "
      "tools, links device kernels to host symbols and writes the .fatbin.json report.");
  // main() reads these values under the names without dashes, so a renamed option must change
  // there too.
  p->add_argument({"--input"}).required().help("Path to elf where to search for fatbins recursively.");
  p->add_argument({"--output"}).required().help("Path to directory where .fatbin.json report will be stored.");
  p->add_argument({"--symmap"}).required().help("Path to vorrel generated .symmap.csv file.");
  support::add_log_level_argument(*p, "INFO");
  return p;
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  // Normalising is purely textual: /a/b/../c becomes /a/c without looking at the disk, so the path
  // need not exist. If no absolute path can be formed, the text is returned unchanged.
  return ec ? path : p.lexically_normal().string();
}

// The program's work; false when the run failed (the reason is logged).
bool main(const support::Namespace& args) {
  PELLAM_LOG_INFO(logger(), "pettrice start");
  auto start = std::chrono::steady_clock::now();
  std::string input = absolute(args.get_str("input"));
  std::string symmap = absolute(args.get_str("symmap"));
  // Each input's own reason (missing, unreadable, a directory, not an ELF, one the reader
  // refuses), before the CUDA tools are looked for: they cannot make sense of such an input.
  try {
    // Inputs are checked before the output directory is created, so a refused input creates none.
    // The opened reader is thrown away; opening it is the test.
    support::require_input(input);
    (void)support::ElfReader::open(input);
    support::require_input(symmap);
  } catch (const support::InputOpenError& e) {
    PELLAM_LOG_ERROR(logger(), "{}", e.what());
    return false;
  } catch (const support::ElfError& e) {
    PELLAM_LOG_ERROR(logger(), "{}", e.what());
    return false;
  }
  std::string output = absolute(args.get_str("output"));
  std::error_code made;
  fs::create_directories(output, made);
  // Success is judged by whether the directory exists, not by the error code. With no code to
  // report, the message falls back to EEXIST. The exception leaves main(), unlike the input errors
  // above, which return false.
  if (!fs::is_directory(output)) throw std::runtime_error(support::os_error_text(made ? made.value() : EEXIST, output));
  run_cuda_analyser(input, output, symmap);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Keeps two decimals: 1.23456 becomes 123.456, then 123, then 1.23.
  double rounded = std::round(seconds * 100.0) / 100.0;
  PELLAM_LOG_INFO(logger(), "pettrice done in {} seconds", support::json_dumps(rounded));
  return true;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  return support::run_program(
      args, make_parser,
      [](const support::Namespace& ns) {
        // Level and format are set before main() logs its first line. A false result becomes exit
        // code 1.
        support::set_logger_level("pettrice", ns.get_str("log"));
        support::configure_logging(support::LOG_FORMAT_FUNC_LINE, support::LOG_DATE_FORMAT);
        return main(ns) ? 0 : 1;
      },
      [] { return logger(); }, PELLAM_HERE);
}

int run(int argc, char** argv) {
  const std::vector<std::string> args = support::arguments_of(argc, argv);
  return run(args);
}

}  // namespace pellam::pettrice
