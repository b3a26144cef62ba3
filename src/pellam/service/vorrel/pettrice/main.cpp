/*
 * Installs interrupt cleanup, then returns the analyser run's result as exit status.
 */
#include "pellam/service/vorrel/pettrice/pettrice.h"
#include "pellam/service/vorrel/support/sink.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  return pellam::pettrice::run(argc, argv);
}
