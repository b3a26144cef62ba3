/*
 * Starts the dump conversion as a program and hands its arguments, without the program name, to
 * run().
 */
#include <string>
#include <vector>

#include "pellam/service/vorrel/sorvil/sorvil.h"
#include "pellam/service/vorrel/support/sink.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  return pellam::sorvil::run(std::vector<std::string>(argv + 1, argv + argc));
}
