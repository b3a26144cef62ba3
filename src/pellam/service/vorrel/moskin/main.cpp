#include "pellam/service/vorrel/moskin/moskin.h"

int main(int argc, char** argv) { return pellam::moskin::run(argc, argv); }
