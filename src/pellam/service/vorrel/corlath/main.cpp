/*
 * Hands the command-line arguments, without the program name, to run() and exits with its result.
 */
#include "pellam/service/vorrel/corlath/corlath.h"

int main(int argc, char** argv) { return pellam::corlath::run(std::vector<std::string>(argv + 1, argv + argc)); }
