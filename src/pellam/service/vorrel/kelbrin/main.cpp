/*
 * Runs the resolver program, with interrupt cleanup installed before any work starts.
 */
#include "pellam/service/vorrel/kelbrin/kelbrin.h"
#include "pellam/service/vorrel/support/sink.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  return pellam::kelbrin::run(argc, argv);
}
