#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "shell/context/grants.hpp"
#include "shell/context/label_glob.hpp"

namespace marn {
namespace {

TEST(LabelGlob, MatchesWholeLabels) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"screen-border-*", "screen-border-0", true},
      {"screen-border-*", "screen-border-12", true},
      {"screen-border-*", "screen-border-", true},  // "*" also stands for nothing
      {"screen-border-*", "screen-border", false},  // the hyphen is part of the pattern
      {"screen-border-*", "xscreen-border-0", false},  // the whole label, not a part
      {"main", "main", true},
      {"main", "Main", false},   // case matters
      {"main", "main2", false},  // the whole label
      {"main", "", false},
      {"screen-pill", "screen-pillX", false},
      {"*", "", true},
      {"*", "anything/.at-all", true},  // "/" and "." are ordinary characters
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "acb", false},
      {"a*a", "a", false},  // both ends need their own "a"
      {"*-pill", "screen-pill", true},
      {"s?n", "s?n", true},  // only "*" is special
      {"s?n", "sun", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
    EXPECT_EQ(LabelGlob(c.pattern).matches(c.label), c.matches);
  }
}

TEST(CommandGrants, HoldOnlyTheEventSubscriptions) {
  const CommandGrants grants = build_command_grants();
  std::vector<std::string> keys;
  for (const auto& [key, entries] : grants.allowed) {
    keys.push_back(key);
    ASSERT_EQ(entries.size(), 2u) << key;  // two equal entries for each event key
    for (const GrantEntry& e : entries) {
      EXPECT_TRUE(e.origin.local);
      ASSERT_EQ(e.windows.size(), 2u);
      EXPECT_EQ(e.windows[0].pattern(), "main");
      EXPECT_EQ(e.windows[1].pattern(), "screen-pill");
      EXPECT_TRUE(e.webviews.empty());
      EXPECT_FALSE(e.scope.has_value());
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"plugin:event|listen", "plugin:event|unlisten"}));
  EXPECT_TRUE(grants.denied.empty());
  EXPECT_TRUE(grants.command_scopes.empty());
  EXPECT_TRUE(grants.global_scopes.empty());
  EXPECT_EQ(find_grants(grants, "plugin:event|emit"), nullptr);
  EXPECT_NE(find_grants(grants, "plugin:event|listen"), nullptr);
}

TEST(CommandGrants, DecisionTable) {
  const CommandGrants grants = build_command_grants();
  const char* labels[] = {"main",           "Main",          "screen-pill",    "screen-pillX", "screen-border-0",
                          "screen-border-12", "screen-border-", "screen-border", "other"};
  const char* keys[] = {"plugin:event|listen", "plugin:event|unlisten", "plugin:autostart|disable",
                        "plugin:menu|set_icon", "plugin:opener|open_url", "plugin:bogus|x",
                        "get_state",           "answer_approval",        "stop_screen"};
  // Everything a local page may invoke; every other pair is refused, and a remote page gets
  // nothing at all, not even in "main".
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"main", "plugin:event|listen"},        {"main", "plugin:event|unlisten"},
      {"screen-pill", "plugin:event|listen"}, {"screen-pill", "plugin:event|unlisten"},
      {"main", "get_state"},                  {"main", "answer_approval"},
      {"screen-pill", "stop_screen"},
  };
  const RequestOrigin origins[] = {{true, "marn://localhost/index.html"}, {false, "https://example.com/"}};
  for (const RequestOrigin& origin : origins) {
    for (const char* label : labels) {
      for (const char* key : keys) {
        SCOPED_TRACE(std::string(origin.local ? "local " : "remote ") + label + " " + key);
        const CommandRequest request{key, label, label, origin};
        const bool expected = origin.local && allowed.count({label, key}) == 1;
        const auto decision = check_command(grants, request);
        ASSERT_EQ(decision.ok(), expected);
        if (!expected) {
          EXPECT_EQ(decision.error().text, std::string("Command ") + key + " not found");
          EXPECT_TRUE(matching_grants(grants, request).empty());
        } else if (std::string_view(key).starts_with("plugin:")) {
          EXPECT_EQ(decision->size(), 2u);  // both of the event key's entries
          EXPECT_EQ(matching_grants(grants, request), *decision);
        } else {
          EXPECT_TRUE(decision->empty());  // the app's own commands carry no grants
        }
      }
    }
  }
}

TEST(CommandGrants, OwnCommandsByWindow) {
  const CommandGrants grants = build_command_grants();
  const RequestOrigin local{true, "marn://localhost/index.html"};
  int main_count = 0, pill_count = 0;
  const char* all[] = {"get_state", "activity", "answer_approval", "pause", "set_home_internet", "set_browser",
                       "open_browser", "forget_browser", "set_commands", "stop_commands", "add_folder",
                       "remove_folder", "set_folder_ask", "set_screen", "stop_screen", "resume_screen",
                       "set_screen_ask", "set_screen_auto_hand_back", "request_screen_permissions",
                       "open_privacy_pane", "screen_image", "screen_pill", "relaunch", "start_pairing", "unlink",
                       "check_updates", "restart_to_update", "control_planes", "set_control_plane", "open_vantrel"};
  for (const char* command : all) {
    const bool main = check_command(grants, {command, "main", "main", local}).ok();
    const bool pill = check_command(grants, {command, "screen-pill", "screen-pill", local}).ok();
    EXPECT_NE(main, pill) << command;  // each belongs to exactly one window
    EXPECT_FALSE(check_command(grants, {command, "screen-border-0", "screen-border-0", local}).ok()) << command;
    main_count += main;
    pill_count += pill;
  }
  EXPECT_EQ(main_count, 27);
  EXPECT_EQ(pill_count, 3);
  for (const char* pill_only : {"screen_pill", "stop_screen", "resume_screen"}) {
    EXPECT_TRUE(check_command(grants, {pill_only, "screen-pill", "screen-pill", local}).ok()) << pill_only;
  }
  // The test build's async command is the settings page's alone.
  EXPECT_TRUE(check_command(grants, {"test_async_echo", "main", "main", local}).ok());
  EXPECT_FALSE(check_command(grants, {"test_async_echo", "screen-pill", "screen-pill", local}).ok());
  // Unknown names, and names that differ only in case or a blank, are no command.
  for (const char* unknown : {"Get_state", "get_state ", "", "plugin:event|listen2"}) {
    EXPECT_FALSE(check_command(grants, {unknown, "main", "main", local}).ok()) << unknown;
  }
}

}  // namespace
}  // namespace marn
