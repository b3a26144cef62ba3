#include "pellam/service/vorrel/halvern/halvern.h"

int main(int argc, char** argv) { return pellam::halvern::run(std::vector<std::string>(argv + 1, argv + argc)); }
