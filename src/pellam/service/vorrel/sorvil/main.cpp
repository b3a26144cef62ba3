#include <string>
#include <vector>

#include "pellam/service/vorrel/sorvil/sorvil.h"

int main(int argc, char** argv) { return pellam::sorvil::run(std::vector<std::string>(argv + 1, argv + argc)); }
