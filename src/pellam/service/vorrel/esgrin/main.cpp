/*
 * Runs the map reader as a program, installing the interrupt cleanup before any work starts.
 */
#include "pellam/service/vorrel/esgrin/esgrin.h"
#include "pellam/service/vorrel/support/sink.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  return pellam::esgrin::run(argc, argv);
}
