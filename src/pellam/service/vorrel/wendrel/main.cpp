#include "pellam/service/vorrel/wendrel/wendrel.h"

int main(int argc, char** argv) { return pellam::wendrel::run(std::vector<std::string>(argv + 1, argv + argc)); }
