/*
 * Checks that the build's commit id is "unknown" or 40 characters long.
 */
#include "pellam/service/vorrel/support/build_info.h"

#include <gtest/gtest.h>

TEST(BuildInfo, CommitIdIsFixedAtConfigureTime) {
  const auto& id = pellam::support::build_commit_id();
  EXPECT_TRUE(id == "unknown" || id.size() == 40) << id;
}
