#include "core/base/open_files.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace marn {
namespace {

TEST(RaiseOpenFilesLimit, TakesTheSoftLimitUpToTheHardOne) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  auto raised = raise_open_files_limit();
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ASSERT_TRUE(raised.ok()) << raised.error().full();
  EXPECT_EQ(*raised, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max);
  // Already there: nothing changes.
  EXPECT_EQ(raise_open_files_limit().value(), saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace marn
