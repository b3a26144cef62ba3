/*
 * Installs the interrupt cleanup first, then exits with run's status.
 */
#include "pellam/service/vorrel/garvul/garvul.h"
#include "pellam/service/vorrel/support/sink.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  return pellam::garvul::run(argc, argv);
}
