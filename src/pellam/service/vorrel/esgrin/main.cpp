#include "pellam/service/vorrel/esgrin/esgrin.h"

int main(int argc, char** argv) { return pellam::esgrin::run(argc, argv); }
