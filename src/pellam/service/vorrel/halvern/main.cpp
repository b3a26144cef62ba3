/*
 * Sets up interrupt cleanup, then returns the program's result as exit status.
 */
#include "pellam/service/vorrel/halvern/halvern.h"
#include "pellam/service/vorrel/support/sink.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  return pellam::halvern::run(std::vector<std::string>(argv + 1, argv + argc));
}
