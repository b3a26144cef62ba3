#include "pellam/service/vorrel/zelvic/zelvic.h"

int main(int argc, char** argv) { return pellam::zelvic::run(argc, argv); }
