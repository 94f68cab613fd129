#include "core/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace marn {
namespace {

TEST(Error, FullJoinsTheChainOfCauses) {
  Error e("parsing /d/zoza.json", Error("duplicate field `folders`"));
  EXPECT_EQ(e.full(), "parsing /d/zoza.json: duplicate field `folders`");
  EXPECT_EQ(Error("alone").full(), "alone");
}

TEST(Error, ErrnoTextIsLowerCase) {
  EXPECT_EQ(errno_error("reading /x", ENOENT).full(), "reading /x: no such file or directory");
}

TEST(Result, HoldsAValueOrAnError) {
  Result<int> good = 3;
  Result<int> bad = Error("no");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text, "no");
  Result<void> done;
  Result<void> failed = Error("failed");
  EXPECT_TRUE(done.ok());
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace marn
