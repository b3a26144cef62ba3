#include "pellam/service/vorrel/vorrel/run/cli.h"

int main(int argc, char** argv) { return pellam::vorrel::run(argc, argv); }
