#include "pellam/service/vorrel/support/sink.h"
#include "pellam/service/vorrel/vorrel/run/cli.h"

int main(int argc, char** argv) {
  pellam::support::install_interrupt_cleanup();
  return pellam::vorrel::run(argc, argv);
}
