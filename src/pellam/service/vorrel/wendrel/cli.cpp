// The program: list the rows of a project root, export rows as YAML, or process them.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "pellam/service/vorrel/drisket/drisket.h"
#include "pellam/service/vorrel/support/argparse.h"
#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/program.h"
#include "pellam/service/vorrel/support/standard_output.h"
#include "pellam/service/vorrel/wendrel/wendrel.h"

namespace pellam::wendrel {

// The values are read back under the long option name with dashes turned into underscores:
// "--keep-temp" becomes "keep_temp". Renaming an option here means changing its key in main too.
std::unique_ptr<support::ArgumentParser> make_parser() {
  auto p = std::make_unique<support::ArgumentParser>("wendrel", "Trace Data Processor Scanner");
  using support::Action;
  p->add_argument({"root"}).help("Trace root directory");
  p->add_argument({"-a", "--all"}).action(Action::StoreTrue).help("Show all configurations");
  p->add_argument({"-g", "--tornel"}).help("Path to the tornel executable");
  // At least one number has to follow -c. Leaving the option out is what selects the plain
  // listing.
  p->add_argument({"-c", "--configs"}).nargs('+').type(support::int_type()).help("Configurations to process");
  p->add_argument({"-o", "--output"}).help("Output directory for processing");
  p->add_argument({"-m", "--keep-temp"}).action(Action::StoreTrue).help("Keep temporary data");
  // The default is already true, so only the negative form of the option changes anything; the
  // same holds for --analyse.
  p->add_argument({"-f", "--filter"})
      .action(Action::BooleanOptional)
      .default_value(true)
      .help(
          "If enabled data will be filtered (only user-code functions). If disabled, lite data output will be "
          "skipped.");
  p->add_argument({"-n", "--analyse"})
      .action(Action::BooleanOptional)
      .default_value(true)
      .help(
          "If enabled, binary will be fully statically analysed. This will additionally dump callgraphs, "
          "segments and blocks.");
  // The export logs its "generating" and "overwriting" messages as warnings, so they still show at
  // this level.
  support::add_log_level_argument(*p, "warning");
  p->add_argument({"--clean"}).action(Action::StoreTrue).help("Clean output directory");
  p->add_argument({"--temp-dir"}).help("Temporary directory");
  p->add_argument({"--export"}).action(Action::StoreTrue).help("Export configuration");
  return p;
}

namespace {

// The scanner lists a missing root as an empty tree; given by hand, it is a mistyped path, and
// an empty table with status 0 would hide that. S3 roots are left to the scan: a prefix has no
// existence of its own.
void require_local_root(const std::string& root) {
  if (drisket::Path::is_s3(root)) return;
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted as a root.
  if (::stat(root.c_str(), &st) != 0)
    throw std::runtime_error("trace root directory not found: " + root + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error("trace root is not a directory: " + root);
}

}  // namespace

// Picks one of three jobs by testing the options in order: list, export, process. The result is
// false only when a batch ran and was not ok; other failures leave as exceptions.
bool main(const support::Namespace& args, std::ostream& out, Logger tresk_log) {
  require_local_root(args.get_str("root"));
  auto rows = scan(args.get_str("root"), args.get_bool("all"));
  // This test comes before the one for --export, so --export without -c just prints the table.
  if (!args.has("configs")) {
    print_configurations(rows, out);
    return true;
  }
  // The numbers are positions in the rows of this very scan. If the tree or --all differs from the
  // run that printed the table, the same number may mean another row.
  auto numbers = args.get_int_list("configs");
  std::string tornel = args.get_str_or("tornel", "");
  if (args.get_bool("export")) {
    export_configurations(rows, numbers, tornel, out);
    return true;
  }
  BatchOptions o;
  o.tornel = tornel;
  o.output = args.get_str_or("output", "");
  o.filter_functions = args.get_bool("filter");
  o.analyse = args.get_bool("analyse");
  o.keep_temp = args.get_bool("keep_temp");
  o.temp_dir = args.get_str_or("temp_dir", "");
  o.clean = args.get_bool("clean");
  o.recache = false;
  o.tresk_log = std::move(tresk_log);
  // Only a pointer is kept, so the stream has to outlive the batch; here it belongs to the caller.
  o.out = &out;
  return process_configurations(rows, numbers, o).ok();
}

int run(const std::vector<std::string>& argv) {
  return support::run_program(
      argv, make_parser,
      [](const support::Namespace& ns) {
        // Logging is set up before main runs, so that the scan already logs through the configured
        // logger.
        support::configure_logging(support::LOG_FORMAT_NAMED, support::LOG_DATE_FORMAT);
        support::set_logger_level("wendrel", ns.get_str("log"));
        set_logger(support::get_logger("wendrel"));
        support::StdoutStream out;
        try {
          const bool ok = main(ns, out);
          // Flushed before the status is returned, so an exception from the flush is handled like
          // any other failure.
          out.flush();
          return ok ? 0 : 1;
        } catch (const std::exception&) {
          // The rows written before the failure come out before its record.
          try {
            // A second failure while flushing is dropped, so that the first one, thrown again
            // below, is what gets reported.
            out.flush();
          } catch (const std::exception&) {
          }
          throw;
        }
      },
      [] { return logger(); }, PELLAM_HERE);
}

}  // namespace pellam::wendrel
