/*
 * Starts the program: installs the interrupt cleanup, then runs the arguments after argv[0].
 */
#include "pellam/service/vorrel/wendrel/wendrel.h"
#include "pellam/service/vorrel/support/sink.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  return pellam::wendrel::run(std::vector<std::string>(argv + 1, argv + argc));
}
