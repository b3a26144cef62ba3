/*
 * Installs the interrupt cleanup, then returns the checker's exit status.
 */
#include "pellam/service/vorrel/moskin/moskin.h"
#include "pellam/service/vorrel/support/sink.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  return pellam::moskin::run(argc, argv);
}
