/*
 * Installs interrupt cleanup, then returns the tool's result as exit status.
 */
#include "pellam/service/vorrel/zelvic/zelvic.h"
#include "pellam/service/vorrel/support/sink.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  return pellam::zelvic::run(argc, argv);
}
