#pragma once
#include <string>

#include "common/test_util.h"

namespace moskin_test {

using pellam::test::Chdir;
using pellam::test::fixture;
using pellam::test::LogCapture;
using pellam::test::read_file;
using pellam::test::write_file;

}  // namespace moskin_test
