#include <gtest/gtest.h>
TEST(Corlath, Builds) {}
