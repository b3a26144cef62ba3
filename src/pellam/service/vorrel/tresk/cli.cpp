// The program: one trace from the command line, with logging and timing.
#include <chrono>

#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/program.h"
#include "pellam/service/vorrel/tresk/tresk.h"
#include "pellam/service/vorrel/vorrel/run/process.h"

namespace pellam::tresk {

// Runs one trace from the command line. run() parses the arguments, refuses to start without a
// configuration, sets up logging and maps the result to an exit status. run_options() turns the
// parsed options into RunParams, calls process() and logs the time taken; the Python main() enters
// there too, with a logger of its own.
std::unique_ptr<support::ArgumentParser> make_parser() {
  auto p = std::make_unique<support::ArgumentParser>("tresk", "Trace Data Processor");
  using support::Action;
  p->add_argument({"-f", "--config"}).help("Config file");
  p->add_argument({"-x", "--trace"}).required().help("Trace file");
  p->add_argument({"-j", "--jobs"})
      .type(support::int_type())
      .default_value(int64_t{1})
      .help("Maximum number of parallel tasks");
  p->add_argument({"-e", "--keep-empty"}).action(Action::StoreTrue).help("Keep lines with no ASM");
  p->add_argument({"-c", "--clean"}).action(Action::StoreTrue).help("Clean output directory");
  p->add_argument({"-d", "--dryrun"}).action(Action::StoreTrue).help("Dry run");
  p->add_argument({"-r", "--recache"}).action(Action::StoreTrue).help("Re-cache files");
  p->add_argument({"-v", "--verbose"}).action(Action::StoreTrue).help("Verbose logging");
  p->add_argument({"-p", "--progress"}).action(Action::StoreTrue).help("Show progress");
  p->add_argument({"-m", "--keep-temp"}).action(Action::StoreTrue).help("Keep temporary data");
  p->add_argument({"--temp-dir"}).help("Temporary directory");
  p->add_argument({"--out-lite"}).help("Output directory for lite version");
  p->add_argument({"--out-full"}).help("Output directory for full version");
  support::add_log_level_argument(*p, "warning");
  return p;
}

// Options without a command-line switch, such as recache_lite, analyse and filter_functions, keep
// their RunParams defaults. The logger is set for the module as well as for this run, so it must
// not be null.
bool run_options(const support::Namespace& ns, Logger log) {
  set_logger(log);
  auto start = std::chrono::steady_clock::now();
  RunParams p;
  // An option that was not given stays nullopt instead of becoming an empty string.
  auto opt = [&](const char* k) -> std::optional<std::string> {
    if (!ns.has(k)) return std::nullopt;
    return ns.get_str(k);
  };
  p.config_path = opt("config");
  p.trace_file = opt("trace");
  p.out_lite = opt("out_lite");
  p.out_full = opt("out_full");
  p.temp_dir = opt("temp_dir");
  p.keep_empty = ns.get_bool("keep_empty");
  p.jobs = ns.get_int("jobs");
  p.clean = ns.get_bool("clean");
  p.dryrun = ns.get_bool("dryrun");
  p.recache = ns.get_bool("recache");
  p.keep_temp = ns.get_bool("keep_temp");
  p.show_progress = ns.get_bool("progress");
  p.log = log;
  bool ok = process(p);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Also logged when process() returned false, but not when it threw.
  PELLAM_LOG_INFO(log, "finished in {:.2f} seconds", seconds);
  return ok;
}

// Status 0 means process() succeeded. The parser is kept in a local because both the parsing and
// the usage text need it.
int run(const std::vector<std::string>& argv) {
  auto parser = make_parser();
  // A run that cannot start (configuration, trace) ends with an error record and status 1.
  return support::run_program(
      argv, [&](const auto& a) { return parser->parse_args(a); },
      [&](const support::Namespace& ns) {
        // Nothing runs without a trace configuration: say so as a usage error, not as a file
        // that cannot be opened.
        if (!ns.has("config") || ns.get_str("config").empty()) {
          std::fprintf(stderr, "%stresk: error: no trace configuration given: name it with -f/--config\n",
                       parser->format_usage().c_str());
          return 1;
        }
        // -v changes only the record format. The level comes from the log option, so at the
        // default, warning, the info line with the duration is not shown even with -v.
        support::configure_logging(ns.get_bool("verbose") ? LOG_FORMAT_VERBOSE : LOG_FORMAT_PLAIN,
                                   support::LOG_DATE_FORMAT);
        auto log = support::get_logger("tresk");
        support::set_logger_level("tresk", ns.get_str("log"));
        return run_options(ns, log) ? 0 : 1;
      },
      [] { return support::get_logger("tresk"); }, PELLAM_HERE);
}

}  // namespace pellam::tresk
