/*
 * Installs the interrupt cleanup before running the stub program.
 */
#include "pellam/service/vorrel/frostel/frostel.h"
#include "pellam/service/vorrel/support/sink.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  return pellam::frostel::run(argc, argv);
}
