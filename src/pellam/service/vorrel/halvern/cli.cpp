// The command line, logging set-up and the program.
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include "pellam/service/vorrel/halvern/internal.h"
#include "pellam/service/vorrel/support/posixpath.h"
#include "pellam/service/vorrel/support/program.h"

namespace pellam::halvern {

using support::Action;
using support::ArgumentParser;
using support::Formatter;

// Turns the command line into a cache or process run, and the result of that run into an exit
// status. run() first looks for a task in the environment: if there is one, the process acts as a
// worker and parses no arguments. Otherwise parse_args() checks them against the parser from
// make_parser(), and main_body() sets up logging, builds the matching data processor and starts
// either its status check or its work. exit_status() then weighs the summary that the processor
// kept.
void Tools::do_sanity_check() const {
  // Only the decoder is required; the post-processing script is checked when it runs.
  struct stat st {};
  // stat() follows symbolic links, so a link to a regular file passes, while an empty name, a
  // missing path or a directory throws.
  if (tornel.empty() || ::stat(tornel.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw ValueError("Tool tornel is not a file: " + tornel + ".");
}

namespace {

const char* CACHE_HELP =
    "Generate project-wide cache.\n"
    "\n"
    "* Full cache (Updates entire .cache directory, such as the: asm, vorrel, cfg subdirectories)\n"
    "Trigger conditions:\n"
    "  - The angr dependency version has changed.\n"
    "  - The control flow graph generation parameters have changed, \n"
    "    or the valid regions in the vorrel logic have been modified.\n"
    "\n"
    "* Lite cache (Updates only the vorrel and asm subdirectories present in the .cache directory)\n"
    "Trigger conditions:\n"
    "  - The pickled control flow graphs have been updated.\n"
    "  - The vorrel version has changed, affecting the generation of \n"
    "    *.symmap.csv and/or *.vars.csv.\n";

}  // namespace

// Options added to p belong to both subcommands, those added to cache or process to that one
// alone. The names given here are the keys main_body() reads, with dashes turned into underscores,
// as in include_elfs.
std::unique_ptr<ArgumentParser> make_parser(const std::string& prog) {
  support::ParserOptions po;
  po.description = "Data Provider";
  po.formatter = Formatter::RawText;
  auto p = std::make_unique<ArgumentParser>(prog, po);
  support::SubParsersOptions so;
  so.title = "subcommands";
  so.dest = "command";
  // With a subcommand guaranteed, main_body() can treat whatever is not "cache" as "process".
  so.required = true;
  auto& sub = p->add_subparsers(so);

  support::SubParserOptions co;
  co.help = CACHE_HELP;
  // Raw text keeps the line breaks and the bullet lists of CACHE_HELP as written.
  co.formatter = Formatter::RawText;
  auto& cache = sub.add_parser("cache", co);
  cache.add_argument({"project"})
      .help(std::string("Path to the project directory containing versions, architectures, and binaries. Expected "
                        "layout: ") +
            detail::BINS_LAYOUT + " (a relative path is taken from the current directory).");
  cache.add_argument({"--full"})
      .action(Action::StoreTrue)
      .help(
          "Re/Generate control flow graphs cache. Triggers generating new symbols cache as well. Default: "
          "False");
  // The empty default becomes an empty list in split_commas(), and the processor takes an empty
  // list as no restriction.
  cache.add_argument({"--include-elfs"})
      .default_value("")
      .help(
          "A comma-separated list of absolute ELF paths to be included. If not provided, all ELFs will be "
          "cached.");
  cache.add_argument({"--status"})
      .action(Action::StoreTrue)
      .help("Generates project-wide cache status. If enabled - it does NOT cache project.");

  support::SubParserOptions pro;
  pro.help = "Process trace data";
  auto& process = sub.add_parser("process", pro);
  process.add_argument({"-t", "--traces"})
      .required()
      .help(std::string("Path to the traces directory which must be located within the project directory.If a "
                        "relative path is given, it is treated as relative to it. Expected layout: ") +
            detail::TRACES_LAYOUT + ".");
  process.add_argument({"-o", "--output"})
      .required()
      .help("Base output directory. Directories will be in the form of base_output_$PROJECT_$TRACE");
  // There is no default, so that main_body() can tell with has() that the option was left out and
  // pass nullopt on.
  process.add_argument({"-p", "--pprocessor"})
      .help(
          "Path to pprocessor for unique segments.Generally used in development - fast retrieval of unique "
          "segments of the processed data.");
  process.add_argument({"-pp", "--pprocessor-py"})
      .default_value("python3")
      .help("Path to pprocessor python interpreter. Default: system python interpreter");
  process.add_argument({"--transfer-target"})
      .help(
          "Directory path where processed trace data from args.output is moved.Useful for offloading files to "
          "a slower disk or secondary storage.");
  process.add_argument({"--include-traces"})
      .default_value("")
      .help(
          "Comma separated list of traces that are included from --traces directory. If not provided all "
          "traces inside --traces will be included");
  process.add_argument({"--status"})
      .action(Action::StoreTrue)
      .help("Generates project-wide process status. If enabled - it does NOT process traces.");

  // A value of 1 keeps caching inside this process; a higher one starts worker processes. The
  // lower bound is enforced later, with a ValueError from the processor or the pool.
  p->add_argument({"-j", "--jobs"})
      .type(support::int_type())
      .default_value(4)
      .help("Number of jobs/processes to be executed in parallel. Default: 4");
  support::add_log_level_argument(*p, "warning").help("Log level");
  // Not marked as required, because the cache command runs without it; parse_args() demands it for
  // process.
  p->add_argument({"-g", "--tornel"}).help("Path to tornel");
  return p;
}

// Adds the one rule that depends on the subcommand. get_str_or() supplies an empty string for a
// missing tornel, so an absent value and an empty one are refused alike.
support::Namespace parse_args(const std::vector<std::string>& args, const std::string& prog) {
  auto p = make_parser(prog);
  support::Namespace ns = p->parse_args(args);
  if (ns.get_str("command") == "process" && ns.get_str_or("tornel", "").empty())
    p->error("the following arguments are required: -g/--tornel");
  return ns;
}

// Raises the threshold of chatty library loggers. The cle and angr ones report only critical
// records, while smart_open.s3 still reports errors, so failed S3 access stays visible.
void silence_external_loggers() {
  for (const char* name : {"cle.loader", "cle.backends.externs", "cle.backends.elf.elf", "angr.analyses.cfg.cfg_fast",
                           "angr.analyses.propagator.engine_vex.SimEnginePropagatorVEX", "angr.simos.userland",
                           "angr.storage.memory_mixins.default_filler_mixin"})
    support::set_logger_level(name, spdlog::level::critical);
  support::set_logger_level("smart_open.s3", spdlog::level::err);
}

namespace {

// The chosen level goes to LOGGER_NAME alone. The general set-up starts from INFO, so the other
// loggers do not follow the --log option.
void configure(const std::string& level) {
  support::configure_logging(LOG_FORMAT, support::LOG_DATE_FORMAT, "INFO");
  support::set_logger_level(LOGGER_NAME, level);
  silence_external_loggers();
}

// A run that lost work says so and fails; a few failed tasks among good ones are only logged.
int exit_status(const PoolSummary& s, const char* what, const char* unit) {
  // An interrupt does not fail the run by itself: when no task is bad, the result is 0 even if
  // interrupted is set.
  if (s.bad() == 0) return 0;
  auto log = logger();
  if (s.interrupted)
    PELLAM_LOG_ERROR(log, "Interrupted. {} of {} {} failed or were not run.", s.bad(), s.tasks, unit);
  else
    PELLAM_LOG_ERROR(log, "{} failed for {} of {} {}.", what, s.bad(), s.tasks, unit);
  // With 10 tasks, 2 ordinary failures are logged but give 0, while 10 failures give 1. A single
  // crash or a task that was not run gives 1 at once. A cache run with one job has one task, so
  // its failure gives 1 as well.
  bool lost = s.interrupted || s.crashed > 0 || s.not_run > 0 || s.failed >= s.tasks;
  return lost ? 1 : 0;
}

int main_body(const support::Namespace& args) {
  configure(args.get_str("log"));
  std::string command = args.get_str("command");
  if (command == "cache") {
    CacheDataProcessor c(args.get_str("project"), args.get_bool("full"), args.get_int("jobs"),
                         detail::split_commas(args.get_str("include_elfs")));
    // The status check fills no summary, so it ends with 0 unless it throws.
    if (args.get_bool("status")) {
      c.check_status();
      return 0;
    }
    c.process();
    return exit_status(c.summary(), "Caching data", "ELF tasks");
  }
  // Only the process command gets here, and parse_args() has made sure that tornel is not empty.
  // The absolute path keeps naming the same file if the working directory changes.
  Tools tools{support::posixpath::abspath(args.get_str("tornel")),
              args.has("pprocessor") ? std::optional<std::string>(args.get_str("pprocessor")) : std::nullopt,
              args.get_str("pprocessor_py")};
  std::optional<std::string> transfer;
  if (args.has("transfer_target")) transfer = args.get_str("transfer_target");
  ParseDataProcessor p(tools, args.get_str("traces"), detail::split_commas(args.get_str("include_traces")),
                       args.get_str("output"), transfer, args.get_int("jobs"));
  if (args.get_bool("status")) {
    p.check_status();
    return 0;
  }
  p.process();
  return exit_status(p.summary(), "Processing traces", "batches");
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // This has to come before any parsing: the default worker command carries no arguments, and the
  // parser would reject it for its missing subcommand. An empty variable counts as unset.
  if (const char* task = std::getenv(WORKER_ENV); task && *task) {
    // Copied before unsetenv(), which may invalidate the string that getenv() returned.
    std::string file = task;
    ::unsetenv(WORKER_ENV);  // the tools a worker starts are no workers
    return detail::run_worker(file);
  }
  // Logging is set up before anything can fail: the failure is one record of the log.
  return support::run_program(
      args, [](const auto& a) { return parse_args(a); }, main_body, [] { return logger(); }, PELLAM_HERE);
}

}  // namespace pellam::halvern
