// The command line, the dispatch to the sub-commands and the exit status of every outcome.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>

#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/program.h"
#include "pellam/service/vorrel/ulvane/internal.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/vorrel/core/errors.h"

namespace pellam::ulvane {

using support::Action;
using vorrel::VorrelError;
using vorrel::VorrelException;

// Turns a command line into one sub-command call and its outcome into an exit status. The list
// form of run passes the arguments through parse_args to a parser from make_parser, then hands the
// parsed values to dispatch, which fills the argument structs and calls the matching do_ function.
// Failures travel back as exceptions, and the catch clauses of run are where they become log lines
// and statuses. Destination names such as compress_out_csv tie the parser to dispatch and
// input_of, so renaming an option means changing its readers too. WorkDir and rethrow_guarded
// serve the sub-commands themselves.
std::shared_ptr<spdlog::logger> logger() { return support::get_logger("ulvane"); }

namespace detail {

// Once the constructor returns, path_ names an existing directory and the interrupt handler is
// registered for it. If creation fails it throws before registering anything, and the destructor
// does not run.
WorkDir::WorkDir() {
  std::error_code ec;
  // The error_code form does not throw when the configured temporary directory is unusable; the
  // fallback on the next line is taken instead.
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "tmpXXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so tmpl must be a writable string and holds
  // the real path only after this call.
  if (!mkdtemp(tmpl.data()))
    throw std::system_error(errno, std::generic_category(), "cannot create a work directory in " + base.string());
  path_ = tmpl;
  // The handler captures a copy of the path rather than this, so it does not depend on the WorkDir
  // object when it runs.
  cleanup_ = std::make_unique<support::InterruptCleanup>([path = path_] {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  });
}

WorkDir::~WorkDir() {
  // Members are destroyed after the destructor body, so without this reset the handler would still
  // be registered while the directory is being removed and after it has gone.
  cleanup_.reset();
  std::error_code ec;
  // A file system error is dropped through ec: an exception leaving a destructor would terminate
  // the program.
  std::filesystem::remove_all(path_, ec);
}

// The bare throw picks up the exception the caller is handling, so no exception object is passed
// in. Called outside a catch block it would terminate the program. The prefix names the failed
// step, as "diff failed: " does in do_diff.
void rethrow_guarded(const std::string& prefix) {
  try {
    throw;
  } catch (const VorrelException&) {
    throw;
  } catch (...) {
    vorrel::rethrow_wrapped(prefix);
  }
}

}  // namespace detail

namespace {

// How the error line joins a failure to each failure it wraps.
constexpr std::string_view kCausedBy = "\n  caused by ";

// Fills in the help text only; the other options keep their defaults, and a caller can set more on
// the returned copy, as stack-depth does with its epilog.
support::SubParserOptions with_help(std::string help) {
  support::SubParserOptions o;
  o.help = std::move(help);
  return o;
}

}  // namespace

// Builds a new parser on each call, so no state carries over from one parse to the next. Dashes in
// an option become underscores in the name dispatch reads: --filter-functions is read as
// filter_functions.
std::unique_ptr<support::ArgumentParser> make_parser() {
  auto p = std::make_unique<support::ArgumentParser>(
      "ulvane",
      "Command-line front end: runs one of the sub-commands below on ELF files from local paths "
      "or S3, and uploads the results where an S3 output is named.");
  support::SubParsersOptions so;
  so.title = "subcommands";
  // dispatch and input_of read the chosen sub-command under this name. Since it is required, both
  // can read it without testing for its presence.
  so.dest = "command";
  so.required = true;
  support::SubParsers& sub = p->add_subparsers(so);

  auto& diff = sub.add_parser("diff", with_help("diff - find differences between two elfs"));
  diff.add_argument({"elf1"}).help("1st elf to compare");
  diff.add_argument({"elf2"}).help("2nd elf to compare");
  diff.add_argument({"out"}).help("output directory");
  // It has no default, so an omitted architecture reaches do_diff as nullopt rather than as an
  // empty string.
  diff.add_argument({"--architecture"}).required(false).help("machine architecture");
  diff.add_argument({"--wex"}).action(Action::StoreTrue).help("WEX ELF mode");
  diff.add_argument({"--compress-out-csv"})
      .action(Action::StoreTrue)
      .help("Enables compressed csv output for bindiff results");
  diff.add_argument({"--filter-functions"}).action(Action::StoreTrue).help("Filter functions");

  auto& slice = sub.add_parser("slice", with_help("slice - elf analysis and slicing"));
  slice.add_argument({"elf"}).help("elf file");
  slice.add_argument({"out"}).help("output directory");
  slice.add_argument({"--architecture"}).required(false).help("machine architecture");
  slice.add_argument({"--callgraph"}).action(Action::StoreTrue).help("generate callgraph dot file");
  slice.add_argument({"--segments"}).action(Action::StoreTrue).help("generate segments csv file");
  slice.add_argument({"--blocks"}).action(Action::StoreTrue).help("generate blocks csv file");
  slice.add_argument({"--symmap"}).action(Action::StoreTrue).help("generate symmap csv file");
  slice.add_argument({"--vars"}).action(Action::StoreTrue).help("generate vars csv file");
  slice.add_argument({"--asm"}).action(Action::StoreTrue).help("generate asm file");
  slice.add_argument({"--wex"}).action(Action::StoreTrue).help("WEX ELF mode");
  slice.add_argument({"--compress-out-csv"})
      .action(Action::StoreTrue)
      .help("Enables compressed csv output for slice data, symbol maps and var list");
  slice.add_argument({"--filter-functions"}).action(Action::StoreTrue).help("Filter functions");
  slice.add_argument({"--deps-info"})
      .action(Action::StoreTrue)
      .help("Use deps-info.json file containing symbol dependency info");
  slice.add_argument({"--deps-path"}).required(false).help("path wwhere deps-info.json file is located");
  // Unlike the two BooleanOptional flags below, this one has no default. dispatch reads it with
  // get_optional_bool, which keeps "not given" apart from an explicit yes or no.
  slice.add_argument({"--use-angr"}).action(Action::BooleanOptional).help("Use angr for processing");
  slice.add_argument({"--allow-stripped"}).action(Action::StoreTrue).help("Allow processing of stripped ELF files");
  slice.add_argument({"--include-unknown"})
      .action(Action::BooleanOptional)
      .default_value(false)
      .help("Detect and include unknown instructions in blocks");
  slice.add_argument({"--resolve-indirect-jumps"})
      .action(Action::BooleanOptional)
      .default_value(true)
      .help("Enable/disable indirect jump resolution. Default: enabled");
  slice.add_argument({"--indirect-jumps-timeout"})
      .type(support::int_type())
      .default_value(-1)
      .help(
          "Wall-clock time limit in seconds for indirect jump resolution. Once the limit expires, remaining IJs are "
          "left unresolved. -1 = no limit. Default: -1");

  support::SubParserOptions sd_options = with_help("stack-depth - worst-case stack depth analysis");
  sd_options.epilog =
      "A warning \"recursion cycle of N functions through F too large to search exactly: its depth is an "
      "upper bound\" means that the exact search of that cycle (each of its functions once for every distinct "
      "set of cycle members above it on the chain) was cut after 10,000 steps, and the cycle was then charged "
      "all of its frames once on top of its deepest way out. That entry's worst_case_depth is an upper bound: "
      "never below the exact worst case, so a PASS verdict holds for the exact depth too.";
  auto& sd = sub.add_parser("stack-depth", sd_options);
  // Optional here because --asm-path can take its place. The parser does not check that one of the
  // two is present; do_stack_depth does, and throws BAD_INPUT_ERROR when both are missing or
  // empty.
  sd.add_argument({"elf"}).nargs('?').help("elf file (not needed when --asm-path is provided)");
  sd.add_argument({"--asm-path"}).help("pre-existing .asm file (skips ELF disassembly)");
  sd.add_argument({"--callgraph-dot"}).help("pre-existing .callgraph.dot file");
  sd.add_argument({"--architecture"}).required(false).help("machine architecture (aarch64, cortexm, tricore)");
  // Without a default, an omitted budget stays distinct from a budget of 0.
  sd.add_argument({"--stack-budget"})
      .type(support::int_type())
      .help("stack size in bytes (user-provided, required for pass/fail verdict)");
  sd.add_argument({"--threshold"})
      .type(support::int_type())
      .default_value(50)
      .help("max allowed usage as %% of budget (default: 50)");
  sd.add_argument({"--entry-functions"}).help("comma-separated list of entry function names");
  sd.add_argument({"--max-recursion-depth"})
      .type(support::int_type())
      .default_value(1)
      .help("bounded recursion depth estimate (default: 1)");
  sd.add_argument({"--unknown-callee-size"})
      .type(support::int_type())
      .default_value(64)
      .help("assumed frame size for unknown callees in bytes (default: 64)");

  auto& deps = sub.add_parser("deps", with_help("deps - ELF Symbol Resolver"));
  // Required: the resolver has nothing to read without it, and saying so is a usage error.
  deps.add_argument({"--input"})
      .required(true)
      .help("An input folder containing all ELFs and related binaries OR version-config.json file");
  // deps_output_path decides whether the value is a file or a folder: "out/x.json" is kept as it
  // is, while "out/" loses its slash and has DEPS_INFO_JSON_FILE_NAME joined to it.
  deps.add_argument({"--output"})
      .default_value(DEPS_INFO_JSON_FILE_NAME)
      .help("An output folder where the deps-info.json file is to be stored in");
  deps.add_argument({"--pregenerated"})
      .default_value("")
      .help("Path to directory where pre-generated data for dependencies resides.");

  auto& os = sub.add_parser("ostrell",
                            with_help("ostrell - ROM/RAM memory usage report from ELF section and symbol analysis"));
  os.add_argument({"--elf-path"}).required(true).help("Path to the ELF binary or .o file");
  os.add_argument({"--comparing-elf-path"}).help("Path to a second ELF to compare against (enables delta report)");
  os.add_argument({"--map-file"}).help("Path to linker map file (enables region budgets)");
  os.add_argument({"--top-n"})
      .type(support::int_type())
      .default_value(10)
      .help("Number of top consumers to report per category (default: 10)");

  // Declared once on the main parser, not on each sub-command. dispatch passes the progress flag
  // on to diff and slice only.
  p->add_argument({"-p", "--progress"}).action(Action::StoreTrue).help("Show progress");
  support::add_log_level_argument(*p, "INFO");
  return p;
}

// ParseExit must pass unwrapped so that help and usage errors keep their own ending; other
// failures get the prefix and are reported by run.
support::Namespace parse_args(const std::vector<std::string>& args) {
  try {
    return make_parser()->parse_args(args);
  } catch (const support::ParseExit&) {
    throw;  // help and usage errors end the run themselves
  } catch (...) {
    vorrel::rethrow_wrapped("parsing arguments failed: ");
  }
}

namespace {

// An option given as an empty string comes back as "", not nullopt, so callers that treat the two
// alike must test for both, as do_stack_depth does for asm_path.
std::optional<std::string> opt_str(const support::Namespace& ns, const std::string& dest) {
  if (!ns.has(dest)) return std::nullopt;
  return ns.get_str(dest);
}

std::optional<int64_t> opt_int(const support::Namespace& ns, const std::string& dest) {
  if (!ns.has(dest)) return std::nullopt;
  return ns.get_int(dest);
}

// The file a sub-command reads, named when memory runs out where no reader named its own.
std::string input_of(const support::Namespace& ns) {
  const std::string command = ns.get_str("command");
  // With two inputs, the message names the first one, whichever was being read.
  if (command == "diff") return ns.get_str("elf1");
  if (command == "slice") return ns.get_str("elf");
  if (command == "ostrell") return ns.get_str("elf_path");
  // The ELF is named when both are given, the listing when it stands alone.
  if (command == "stack-depth") return opt_str(ns, "elf").value_or(opt_str(ns, "asm_path").value_or(""));
  if (command == "deps") return ns.get_str("input");
  return "";
}

// A run that ran out of memory, whichever step met it: said as the other programs say it.
struct RanOutOfMemory {
  std::string message;  // "PATH: out of memory"
  // Keeps the original exception alive after its catch block ends, so that run can still describe
  // the whole chain at debug level.
  std::exception_ptr failure;
};

// A command that matches no branch does nothing, and run then returns 0. A new sub-command
// therefore needs a branch here as well as its parser, and one in input_of to be named when memory
// runs out.
void dispatch(const support::Namespace& ns) {
  const std::string command = ns.get_str("command");
  if (command == "diff") {
    DiffArgs a;
    a.elf1 = ns.get_str("elf1");
    a.elf2 = ns.get_str("elf2");
    a.arc = opt_str(ns, "architecture");
    a.out = ns.get_str("out");
    a.wex_mode = ns.get_bool("wex");
    a.compress_out_csv = ns.get_bool("compress_out_csv");
    a.filter_functions = ns.get_bool("filter_functions");
    a.show_progress = ns.get_bool("progress");
    do_diff(a);
  } else if (command == "slice") {
    SliceArgs a;
    a.elf = ns.get_str("elf");
    a.arc = opt_str(ns, "architecture");
    a.dot = ns.get_bool("callgraph");
    a.seg = ns.get_bool("segments");
    a.blc = ns.get_bool("blocks");
    a.sym = ns.get_bool("symmap");
    a.var = ns.get_bool("vars");
    a.asm_ = ns.get_bool("asm");
    a.out = ns.get_str("out");
    a.wex_mode = ns.get_bool("wex");
    a.compress_out_csv = ns.get_bool("compress_out_csv");
    a.filter_functions = ns.get_bool("filter_functions");
    a.deps_info = ns.get_bool("deps_info");
    a.use_angr = ns.get_optional_bool("use_angr");
    a.show_progress = ns.get_bool("progress");
    a.deps_path = opt_str(ns, "deps_path");
    a.allow_stripped = ns.get_bool("allow_stripped");
    a.include_unknown = ns.get_bool("include_unknown");
    a.resolve_indirect_jumps = ns.get_bool("resolve_indirect_jumps");
    a.indirect_jumps_timeout = ns.get_int("indirect_jumps_timeout");
    do_slice(a);
  } else if (command == "ostrell") {
    do_ostrell(ns.get_str("elf_path"), opt_str(ns, "comparing_elf_path"), opt_str(ns, "map_file"), ns.get_int("top_n"));
  } else if (command == "stack-depth") {
    StackDepthArgs a;
    a.elf = opt_str(ns, "elf");
    a.asm_path = opt_str(ns, "asm_path");
    a.callgraph_dot = opt_str(ns, "callgraph_dot");
    a.architecture = opt_str(ns, "architecture");
    // When absent, it stays nullopt all the way to report_options, which then leaves the report's
    // budget unset.
    a.stack_budget = opt_int(ns, "stack_budget");
    a.threshold = ns.get_int("threshold");
    a.entry_functions = opt_str(ns, "entry_functions");
    a.max_recursion_depth = ns.get_int("max_recursion_depth");
    a.unknown_callee_size = ns.get_int("unknown_callee_size");
    do_stack_depth(a);
  } else if (command == "deps") {
    // All three arguments are strings, so the compiler would not notice a swap: the order is
    // input, output, pregenerated.
    do_deps(ns.get_str("input"), ns.get_str("output"), ns.get_str("pregenerated"));
  }
}

}  // namespace

// Returns 0 on success, the exception's own code for a VorrelException, and UNDEFINED_ERROR for
// exhausted memory or an exception with no clause of its own. A std::runtime_error that reaches
// this level unwrapped thus ends as UNDEFINED_ERROR.
int run(const std::vector<std::string>& args) {
  auto log = logger();
  try {
    return support::parse_then(args, parse_args, [](const support::Namespace& ns) {
      // Set before dispatch so that the sub-command's first lines obey the chosen level. The name
      // must match the one in logger(), or the level would go to a different logger.
      support::set_logger_level("ulvane", ns.get_str("log"));
      try {
        dispatch(ns);
      } catch (...) {
        // Caught inside the lambda because input_of needs the parsed arguments, which the outer
        // catch clauses cannot see.
        const std::exception_ptr failure = std::current_exception();
        if (auto memory = vorrel::memory_failure(failure, input_of(ns))) throw RanOutOfMemory{*memory, failure};
        // Anything other than exhausted memory goes on unchanged, so a StdoutClosed or
        // VorrelException still reaches its own clause below.
        throw;
      }
      // Reached only when dispatch returns normally; the sub-commands return no status and signal
      // failure by throwing.
      return 0;
    });
  } catch (const RanOutOfMemory& e) {
    PELLAM_LOG_ERROR(log, "{}", e.message);
    // The chain of causes is logged at debug level only, so at the default INFO level the user
    // sees just the short message.
    PELLAM_LOG_DEBUG(log, "Traceback: {}", vorrel::describe_failure(e.failure, kCausedBy));
    return static_cast<int>(VorrelError::UNDEFINED_ERROR);
  } catch (const support::StdoutClosed&) {
    return 0;  // the reader of the report has gone: nothing more is asked for
  } catch (const support::StdoutError& e) {
    // The help text, with the status of any output that cannot be written.
    PELLAM_LOG_ERROR(log, "{}", e.what());
    // This is the same status print_report gives a report it cannot write, though that failure
    // arrives as a VorrelException and takes the next clause.
    return static_cast<int>(VorrelError::IO_ERROR_ON_OUTPUT_FILE);
  } catch (const VorrelException& e) {
    PELLAM_LOG_ERROR(log, "Vorrel error occurred\n{}", vorrel::describe_failure(std::current_exception(), kCausedBy));
    return e.code();
  } catch (...) {
    // catch (...) gives no object to inspect, so the text has to come from current_exception.
    PELLAM_LOG_ERROR(log, "Undefined error occurred\n{}",
                     vorrel::describe_failure(std::current_exception(), kCausedBy));
    return static_cast<int>(VorrelError::UNDEFINED_ERROR);
  }
}

// Only converts the arguments; main returns the resulting status as the exit status of the
// process.
int run(int argc, char** argv) {
  const std::vector<std::string> args = support::arguments_of(argc, argv);
  return run(args);
}

}  // namespace pellam::ulvane
