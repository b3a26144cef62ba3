#include "pellam/service/vorrel/garvul/garvul.h"

int main(int argc, char** argv) { return pellam::garvul::run(argc, argv); }
