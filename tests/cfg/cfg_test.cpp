#include <gtest/gtest.h>
TEST(Cfg, Placeholder) {}
