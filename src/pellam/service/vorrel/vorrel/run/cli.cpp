/*
 * Turns a command line into one analysis run and an exit status. The public run() overloads hand
 * the arguments to parse_args(), which builds the parser and checks output suffixes, and the
 * resulting Namespace goes to the inner run(). That one sets up logging first, copies the options
 * into ProcessParams, sizes the allocator from the input files and calls process(). Failures of
 * process() are caught there, logged and mapped to a status; a failure to print the help text is
 * caught one level further out.
 */
#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/output_error.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <optional>

#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/memory.h"
#include "pellam/service/vorrel/support/program.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"
#include "pellam/service/vorrel/vorrel/core/logger.h"
#include "pellam/service/vorrel/vorrel/run/process.h"

namespace pellam::vorrel {
namespace {

using support::Action;

// How the debug trace line joins a failure to each failure it wraps, as Python's chained
// traceback words it.
constexpr std::string_view kCausedBy = "\nThe above exception was the direct cause of: ";

// The bytes of the ELF files the run reads, when all are local files it can name: the
// allocator is sized to them. A test-impact run finds its ELFs in its configuration.
std::optional<uint64_t> input_bytes(const ProcessParams& p) {
  // With a test-impact configuration the ELF paths are not known yet, so no size is given at all.
  if (!p.map_test_to_symbol.empty()) return std::nullopt;
  uint64_t total = 0;
  for (const std::string* path :
       {&p.elf_file_path, &p.elf_debug_file_path, &p.comparing_elf_file_path, &p.comparing_elf_debug_file_path}) {
    // An empty path means the option was not given; it adds nothing and does not make the total
    // unknown.
    if (path->empty()) continue;
    struct stat st {};
    // One file that cannot be looked up makes the whole total unknown, since a partial sum would
    // understate the input. The error itself is not reported here.
    if (::stat(path->c_str(), &st) != 0) return std::nullopt;
    total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

// Values are read back in parse_args() and run() under the long option name with dashes turned
// into underscores, such as dump_sym_map for --dump-sym-map. Renaming an option therefore means
// changing its lookup too.
std::unique_ptr<support::ArgumentParser> make_parser() {
  auto p = std::make_unique<support::ArgumentParser>(
      "vorrel",
      "Analyses an ELF file built for an embedded target (ARM Cortex-M, AArch64, TriCore): "
      "disassembly, basic blocks, control-flow and call graphs, source lines, symbol maps and "
      "binary diffs, each written to the file its option names.");
  // The only option marked required, which is why run() reads it without a fallback value.
  p->add_argument({"-e", "--elf"}).required().help("ELF file path");
  p->add_argument({"-d", "--elf-debug"})
      .default_value("")
      .help("ELF.debug file path, which holds .symtab and other debug sections data");
  p->add_argument({"-ce", "--comparing-elf"}).default_value("").help("Path to comparing elf, used for bindiff");
  p->add_argument({"-cd", "--comparing-elf-debug"})
      .default_value("")
      .help("Path to comparing elf debug file, used for bindiff");
  p->add_argument({"-co", "--compare-out"}).default_value("").help("Output directory for files created by bindiff");
  p->add_argument({"-cv", "--compare-verbose"})
      .action(Action::StoreTrue)
      .help("Dump verbose info for bindiff. If false, dumps only diff summary file.");
  p->add_argument({"--slice"})
      .default_value("")
      .help("Slice ELF's assembly instructions into segments. Dump data to 'csv' or 'json' format.");
  p->add_argument({"--blocks"}).default_value("").help("Slice ELF's assembly instructions into blocks.");
  p->add_argument({"--plot"}).default_value("").help("Plot CFG in either .png or .dot file.");
  p->add_argument({"--elfinfo"}).default_value("").help("Generate .elfinfo.csv file with basic elf information.");
  p->add_argument({"--dump-sym-map"})
      .default_value("")
      .help(
          "Dump in provided map file, all blocks of all symbols. Data dumped is: symbol name [+offset], block start "
          "address and block size.");
  p->add_argument({"--dump-symbols"}).default_value("").help("Output CSV file to dump symbols in.");
  p->add_argument({"--dump-vars"})
      .default_value("")
      .help("Output CSV file to dump global and static symbols and functions that access them.");
  p->add_argument({"--dump-asm"}).default_value("").help("Output ASM file.");
  p->add_argument({"--dump-cfg"})
      .action(Action::StoreTrue)
      .help(
          "Pickle and dump generated CFG in elfs' dirname. This option alone won't trigger CFG generation, it must be "
          "additionally requested. Works only for angr generated CFG. If provided and dumped CFG file already exists, "
          "it will be regenerated.");
  p->add_argument({"--cfg-dir"})
      .default_value("")
      .help("Directory where to [do lookup of/dump] generated CFGs. Default: elf's directory.");
  p->add_argument({"--filter-functions"}).action(Action::StoreTrue);
  p->add_argument({"--architecture"}).help("Machine architecture");
  p->add_argument({"--deps-info"}).default_value("").help("JSON file containing symbol dependency info");
  // No default is set, unlike for --include_unknown, and run() reads this switch as an optional,
  // so "not given" stays distinct from yes and no.
  p->add_argument({"--use-angr"}).action(Action::BooleanOptional).help("Use angr for processing");
  p->add_argument({"--include_unknown"})
      .action(Action::BooleanOptional)
      .default_value(false)
      .help("Include unknown instructions in blocks");
  support::add_log_level_argument(*p, "INFO");
  p->add_argument({"-mtts", "--map-test-to-symbol"}).default_value("").help("Path to mtts json config file.");
  p->add_argument({"-stcfg", "--slice-to-cfg"}).default_value("").help("Path to slice data in csv format.");
  p->add_argument({"-coc", "--compress-out-csv"})
      .action(Action::StoreTrue)
      .help("Enables compressed csv output for slice data, symbol maps and var list");
  return p;
}

// Compares the tail of the path with each suffix, after a length test that keeps the start
// position from wrapping below zero. "out.csv" is compared from position 3 and matches ".csv";
// "out.csv.gz" and "out.CSV" do not.
bool validate_extensions(const std::string& path, const std::vector<std::string>& valid_extensions) {
  for (const auto& ext : valid_extensions)
    if (path.size() >= ext.size() && path.compare(path.size() - ext.size(), ext.size(), ext) == 0) return true;
  return false;
}

// The suffix checks run after parsing and only on options that were given, so an empty value
// passes. The parser is kept until then because the same object reports these usage errors.
support::Namespace parse_args(const std::vector<std::string>& args) {
  auto parser = make_parser();
  support::Namespace ns = parser->parse_args(args);
  std::string slice = ns.get_str_or("slice", "");
  if (!slice.empty() && !validate_extensions(slice, {".csv", ".json"}))
    parser->error("[--slice] file path is supporting only 'csv' and 'json' formats");
  // The call-graph writer writes DOT text only: any other name is refused before the run
  // instead of ending "successfully" without the file.
  std::string plot = ns.get_str_or("plot", "");
  if (!plot.empty() && !validate_extensions(plot, {".dot"}))
    parser->error("[--plot] file path is supporting only 'dot' format");
  return ns;
}

namespace {

// Named run as well: its failure records name the function they come from.
int run(const support::Namespace& ns) {
  // Logging is set up before anything else here, since the warning below and the failure handlers
  // already write to this logger. set_logger() then makes it the one the rest of the core uses.
  support::configure_logging(support::LOG_FORMAT_FUNC_LINE, support::LOG_DATE_FORMAT);
  auto log = support::get_logger("vorrel");
  support::set_logger_level("vorrel", ns.get_str("log"));
  set_logger(log);

  // Only a warning: the run goes on with the other options.
  if (!ns.get_str_or("dump_symbols", "").empty())
    PELLAM_LOG_WARNING(log, "--dump-symbols has no effect: no symbol dump is written");

  // Options that were not given arrive as empty strings, which stand for "not requested" or "not
  // known" in the fields below.
  ProcessParams p;
  p.elf_file_path = ns.get_str("elf");
  p.elf_debug_file_path = ns.get_str_or("elf_debug", "");
  p.comparing_elf_file_path = ns.get_str_or("comparing_elf", "");
  p.comparing_elf_debug_file_path = ns.get_str_or("comparing_elf_debug", "");
  p.compare_out = ns.get_str_or("compare_out", "");
  p.compare_verbose = ns.get_bool("compare_verbose");
  p.filter_functions = ns.get_bool("filter_functions");
  p.output_file_path = ns.get_str_or("slice", "");
  p.blocks_file_path = ns.get_str_or("blocks", "");
  p.out_sym_map_file = ns.get_str_or("dump_sym_map", "");
  p.out_vars_file = ns.get_str_or("dump_vars", "");
  p.out_plot_file = ns.get_str_or("plot", "");
  p.out_elfinfo_file = ns.get_str_or("elfinfo", "");
  p.out_asm_file = ns.get_str_or("dump_asm", "");
  p.architecture = ns.get_str_or("architecture", "");
  p.map_test_to_symbol = ns.get_str_or("map_test_to_symbol", "");
  p.slice_to_cfg = ns.get_str_or("slice_to_cfg", "");
  p.compress_out_csv = ns.get_bool("compress_out_csv");
  p.dump_cfg = ns.get_bool("dump_cfg");
  p.cfg_dir = ns.get_str_or("cfg_dir", "");
  p.deps_info_file = ns.get_str_or("deps_info", "");
  // Passed on rather than dropped: the switches mean what their help says.
  p.use_angr = ns.get_optional_bool("use_angr");
  // A separate debug ELF is how a stripped ELF comes with its symbols: accept the stripped
  // file then (it takes the CFG path).
  p.allow_stripped = !p.elf_debug_file_path.empty();
  p.include_unknown = ns.get_bool("include_unknown");
  p.log = log;

  // Has to come after the paths are filled in, because input_bytes() reads them, and before
  // process() starts to allocate for the analysis.
  support::size_allocator_to_input(input_bytes(p));
  // Two levels are needed: an exception thrown inside a handler is not caught by the other
  // handlers of the same try. The inner level may replace a memory failure by a VorrelException,
  // and the outer one turns whatever arrives into a status.
  try {
    try {
      // The program ends after this one run.
      leave_models_to_process_exit(true);
      process(p);
      return 0;
    } catch (...) {
      // Whichever step met it, and whatever wrapped it: said so, naming the file.
      const std::exception_ptr failure = std::current_exception();
      // An empty result means the failure had nothing to do with memory. Otherwise the original
      // goes along as the cause, so that the debug trace can still show it.
      if (auto memory = memory_failure(failure, p.elf_file_path))
        throw VorrelException(VorrelError::UNDEFINED_ERROR, *memory, failure);
      // Rethrows the original object with its own type, so the handlers below can still tell the
      // kinds apart.
      throw;
    }
  } catch (const VorrelException& e) {
    // Handlers are tried in order, so the specific types have to stand before std::exception. The
    // short message goes out at error level and the chain of causes only at debug level.
    PELLAM_LOG_ERROR(log, "{}", e.message());
    PELLAM_LOG_DEBUG(log, "Traceback: {}", describe_failure(std::current_exception(), kCausedBy));
    return e.code();
  } catch (const support::OutputError& e) {
    PELLAM_LOG_ERROR(log, "{}", e.what());
    // The same status as for help text that cannot be written, so a caller sees one code for
    // output failures.
    return static_cast<int>(VorrelError::IO_ERROR_ON_OUTPUT_FILE);
  } catch (const std::exception& e) {
    PELLAM_LOG_ERROR(log, "{}", e.what());
    PELLAM_LOG_DEBUG(log, "Traceback: {}", describe_failure(std::current_exception(), kCausedBy));
    return static_cast<int>(VorrelError::UNDEFINED_ERROR);
  }
}

}  // namespace

int run(const std::vector<std::string>& args) {
  try {
    // The inner run() is chosen by its Namespace parameter, so this call does not recurse into the
    // function it stands in.
    return support::parse_then(args, parse_args, [](const support::Namespace& ns) { return run(ns); });
  } catch (const support::StdoutError& e) {
    // The help text, with the status of any output that cannot be written.
    PELLAM_LOG_ERROR(support::get_logger("vorrel"), "{}", e.what());
    return static_cast<int>(VorrelError::IO_ERROR_ON_OUTPUT_FILE);
  }
}

int run(int argc, char** argv) {
  // The overload called next expects the arguments without the program name, so it must already be
  // gone from this list.
  const std::vector<std::string> args = support::arguments_of(argc, argv);
  return run(args);
}

}  // namespace pellam::vorrel
