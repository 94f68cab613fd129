#include "shell/screen_pill.hpp"

#include <gtest/gtest.h>

#include "core/base/json_write.hpp"
#include "shell/commands.hpp"
#include "shell/tests/fake_desktop.hpp"
#include "shell/tests/shell_fixture.hpp"

namespace marn {
namespace {

constexpr const char* kHint = "Stop any time with the Stop button, the menu bar, or Ctrl+Alt+Shift+S.";

SessionView running(std::string by) {
  SessionView v;
  v.session = ScreenSession{std::move(by), 1000, 2000};
  return v;
}
SessionView person(std::string by, bool waiting = false, std::optional<std::string> note = std::nullopt,
                   std::optional<std::uint32_t> secs = std::nullopt) {
  SessionView v = running(std::move(by));
  v.person_has_control = true;
  v.waiting = waiting;
  v.hand_over_note = std::move(note);
  v.auto_hand_back_secs = secs;
  return v;
}

TEST(ScreenPill, TextsForEveryCase) {
  struct Case {
    const char* name;
    SessionView view;
    std::vector<std::string> want;  // kind, text, sub
  };
  SessionView idle_with_hand_back;
  idle_with_hand_back.auto_hand_back_secs = 30;
  SessionView active_with_hand_back = running("yeb");
  active_with_hand_back.auto_hand_back_secs = 30;
  const Case cases[] = {
      {"no session", {}, {"idle", "", ""}},
      {"no session, hand-back on", idle_with_hand_back, {"idle", "", ""}},
      {"yeb has control", running("yeb"), {"active", "Yeb is using your screen", "Using your mouse or keyboard takes control back."}},
      {"a session id", running("session:abc"),
       {"active", "Session abc is using your screen", "Using your mouse or keyboard takes control back."}},
      {"any other id", running("box"), {"active", "box is using your screen", "Using your mouse or keyboard takes control back."}},
      {"an id that only contains the prefix later", running("my session:abc"),
       {"active", "my session:abc is using your screen", "Using your mouse or keyboard takes control back."}},
      {"hand-back time while the agent has control", active_with_hand_back,
       {"active", "Yeb is using your screen", "Using your mouse or keyboard takes control back."}},
      {"a hand-over note", person("yeb", false, "Type your password"),
       {"paused", "Yeb: Type your password", "You have control. Yeb waits until you hand back. Press Hand back when you're done."}},
      {"a note and a waiting request", person("session:abc", true, "Sign in"),
       {"paused", "Session abc: Sign in", "You have control. Session abc is waiting for you. Press Hand back when you're done."}},
      {"a note wins over the hand-back time", person("yeb", false, "Sign in", 30),
       {"paused", "Yeb: Sign in", "You have control. Yeb waits until you hand back. Press Hand back when you're done."}},
      {"hand-back after 30 s", person("yeb", false, std::nullopt, 30),
       {"paused", "You have control.", "Yeb waits until you hand back. Hands back by itself after 30 s without your input."}},
      {"hand-back after 30 s, a request waits", person("box", true, std::nullopt, 30),
       {"paused", "You have control.", "box is waiting for you. Hands back by itself after 30 s without your input."}},
      {"no hand-back", person("yeb"), {"paused", "You have control.", "Yeb waits until you hand back."}},
      {"no hand-back, a request waits", person("session:abc", true),
       {"paused", "You have control.", "Session abc is waiting for you."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json want = c.want;
    want.push_back(kHint);
    EXPECT_EQ(screen_pill(c.view), want);
  }
}

TEST(ScreenPill, PayloadBytes) {
  struct Case {
    const char* name;
    SessionView view;
    const char* bytes;
  };
  SessionView idle_with_hand_back;
  idle_with_hand_back.auto_hand_back_secs = 30;
  const Case cases[] = {
      {"no session", {}, R"({"session":null,"pausedByPerson":false,"waiting":false})"},
      {"no session, hand-back on", idle_with_hand_back,
       R"({"session":null,"pausedByPerson":false,"waiting":false,"autoHandBackSecs":30})"},
      {"a session", running("session:abc"),
       R"({"session":{"by":"session:abc","startedMs":1000,"lastMs":2000},"pausedByPerson":false,"waiting":false})"},
      {"everything", person("yeb", true, "Sign \"in\"", 45),
       R"({"session":{"by":"yeb","startedMs":1000,"lastMs":2000},"pausedByPerson":true,"handedOver":"Sign \"in\"","waiting":true,"autoHandBackSecs":45})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_declared(screen_payload(c.view)), c.bytes);
  }
}

// The command reads the core's screen control as it is at the call.
TEST(ScreenPill, CommandFollowsTheSession) {
  testing::ShellFixture f;
  ScreenControl& screen = *f.core->services->screen;
  const AppState& state = *f.app.try_app_state();
  EXPECT_EQ(command_screen_pill(f.app, state).value()[0], "idle");
  screen.with_state([](ScreenState& s) { s.session = ScreenSession{"session:abc", 1, 1}; });
  EXPECT_EQ(command_screen_pill(f.app, state).value(),
            nlohmann::json::array({"active", "Session abc is using your screen",
                                   "Using your mouse or keyboard takes control back.", kHint}));
  end_screen_session(screen, "idle for 2 minutes");
  EXPECT_EQ(command_screen_pill(f.app, state).value()[0], "idle");
}

}  // namespace
}  // namespace marn
