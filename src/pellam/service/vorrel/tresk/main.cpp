/*
 * Passes the command-line arguments, without the program name, to run() and returns its result as
 * the exit status.
 */
#include "pellam/service/vorrel/tresk/tresk.h"

int main(int argc, char** argv) { return pellam::tresk::run(std::vector<std::string>(argv + 1, argv + argc)); }
