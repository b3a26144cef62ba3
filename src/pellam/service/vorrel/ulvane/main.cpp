#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/support/sink.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  // Only the program sets up logging; a process that loads the library keeps its own.
  pellam::support::configure_logging(pellam::support::LOG_FORMAT_BASIC, pellam::support::LOG_DATE_FORMAT);
  return pellam::ulvane::run(argc, argv);
}
