#pragma once
// The core header under its path before the core folder got its sub-folders (see ulvane/CMakeLists.txt).
#include "pellam/service/vorrel/vorrel/run/process.h"
