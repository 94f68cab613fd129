#include <gtest/gtest.h>

#include "shell/context/semver.hpp"

namespace marn {
namespace {

TEST(SemVer, ParsesTheWholeForm) {
  const auto v = parse_semver("0.4.1");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 4u);
  EXPECT_EQ(v->patch, 1u);
  EXPECT_TRUE(v->pre.empty());
  EXPECT_TRUE(v->build.empty());

  const auto full = parse_semver("1.20.300-rc.1.x-y+build.007.z");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(full->build, (std::vector<std::string>{"build", "007", "z"}));  // leading zeros are fine here
  EXPECT_EQ(full->text(), "1.20.300-rc.1.x-y+build.007.z");

  const auto big = parse_semver("18446744073709551615.0.0");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->major, UINT64_MAX);
}

TEST(SemVer, RefusesWhatIsNotAVersion) {
  const char* bad[] = {
      "",                          // nothing
      "0.4",                       // two numbers
      "0.4.1.2",                   // four numbers
      "v0.4.1",                    // a prefix
      " 0.4.1",                    // a blank
      "0.4.1 ",                    // a trailing blank
      "01.4.1",                    // a leading zero
      "0.4.01",                    // a leading zero
      "0.-4.1",                    // a sign
      "0.4.1-",                    // an empty pre-release
      "0.4.1-rc..1",               // an empty identifier
      "0.4.1-01",                  // a numeric pre-release identifier with a leading zero
      "0.4.1-rc_1",                // a character outside [0-9A-Za-z-]
      "0.4.1+",                    // empty build metadata
      "0.4.1+a+b",                 // a second plus
      "18446744073709551616.0.0",  // past 64 bits
      "0..1",                      // an empty number
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    const auto v = parse_semver(text);
    EXPECT_FALSE(v.ok());
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is below the next.
  const char* ascending[] = {
      "0.4.1",         "0.4.2-alpha",   "0.4.2-alpha.1", "0.4.2-alpha.beta", "0.4.2-beta",
      "0.4.2-beta.2",  "0.4.2-beta.11", "0.4.2-rc.1",    "0.4.2",            "0.4.10",
      "0.5.0",         "1.0.0",         "10.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    const auto a = parse_semver(ascending[i]);
    const auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::less);
    EXPECT_EQ(compare_semver(*b, *a), std::strong_ordering::greater);
  }
  // Build metadata plays no part.
  EXPECT_EQ(compare_semver(*parse_semver("0.4.1+a"), *parse_semver("0.4.1+b")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace marn
