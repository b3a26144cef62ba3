#include "pellam/service/vorrel/kelbrin/kelbrin.h"

int main(int argc, char** argv) { return pellam::kelbrin::run(argc, argv); }
