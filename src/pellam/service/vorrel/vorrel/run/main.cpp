/*
 * Starts the program in stages: a hook ahead of main, allocator and interrupt setup, then the
 * command-line run, whose return value becomes the exit status.
 */
#include "pellam/service/vorrel/support/memory.h"
#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"

// Before any constructor runs (memory.h says why).
[[gnu::section(".preinit_array"), gnu::used]] const pellam::support::StartHook restart_at_start =
    pellam::support::restart_with_allocator_settings;

int main(int argc, char** argv) {
  pellam::support::tune_allocator();
  pellam::support::install_interrupt_cleanup();
  return pellam::vorrel::run(argc, argv);
}
