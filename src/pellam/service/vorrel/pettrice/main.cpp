#include "pellam/service/vorrel/pettrice/pettrice.h"

int main(int argc, char** argv) { return pellam::pettrice::run(argc, argv); }
