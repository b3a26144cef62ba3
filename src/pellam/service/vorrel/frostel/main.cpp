#include "pellam/service/vorrel/frostel/frostel.h"

int main(int argc, char** argv) { return pellam::frostel::run(argc, argv); }
