#include "core/app/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "testing/scoped_env.hpp"

namespace marn {
namespace {

using testing::ScopedEnv;

TEST(AppDataDir, FollowsTheBaseDirectoryRules) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;  // none: an error
  };
  const Case cases[] = {
      {"XDG_DATA_HOME wins", "/x/data", "/home/a", "/x/data/dev.example.app"},
      {"HOME when XDG_DATA_HOME is unset", std::nullopt, "/home/a", "/home/a/.local/share/dev.example.app"},
      {"an empty XDG_DATA_HOME is ignored", "", "/home/a", "/home/a/.local/share/dev.example.app"},
      {"a relative XDG_DATA_HOME is ignored", "data", "/home/a", "/home/a/.local/share/dev.example.app"},
      {"nothing to go by", std::nullopt, std::nullopt, std::nullopt},
      {"a relative HOME is no home", std::nullopt, "home", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got = resolve_app_data_dir("dev.example.app");
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().full();
      EXPECT_EQ(got->string(), *c.expected);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

}  // namespace
}  // namespace marn
