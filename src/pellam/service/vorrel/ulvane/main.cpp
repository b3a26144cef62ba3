#include "pellam/service/vorrel/support/logging.h"
#include "pellam/service/vorrel/support/memory.h"
#include "pellam/service/vorrel/ulvane/ulvane.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/vorrel/run/process.h"

// Before any constructor runs: the core runs in this process too (memory.h says why).
[[gnu::section(".preinit_array"), gnu::used]] const pellam::support::StartHook restart_at_start =
    pellam::support::restart_with_allocator_settings;

int main(int argc, char** argv) {
  pellam::support::tune_allocator();
  pellam::support::install_interrupt_cleanup();
  // The program ends after its one command: the core's models are left to the process exit.
  pellam::vorrel::leave_models_to_process_exit(true);
  pellam::ulvane::size_allocator_to_elf(true);
  // Only the program sets up logging; a process that loads the library keeps its own.
  pellam::support::configure_logging(pellam::support::LOG_FORMAT_BASIC, pellam::support::LOG_DATE_FORMAT);
  return pellam::ulvane::run(argc, argv);
}
