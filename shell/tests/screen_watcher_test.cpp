#include "shell/screen_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/app/settings_ops.hpp"
#include "shell/overlays.hpp"
#include "shell/tests/shell_fixture.hpp"
#include "testing/eventually.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::ShellFixture;

// Starts, changes and ends sessions on the core's screen control, as the screen service does.
struct Screen {
  ScreenControl& sc;
  template <class F>
  void change(F&& fn) {
    sc.with_state(std::forward<F>(fn));
    sc.screen_changed().bump();
  }
  void start(std::string by = "yeb") {
    change([&](ScreenState& s) { s.session = ScreenSession{std::move(by), 1000, 2000}; });
  }
  void end(const std::string& reason = "idle for 2 minutes") { end_screen_session(sc, reason); }
  std::string end_reason() {
    return sc.with_state([](const ScreenState& s) { return s.session ? std::string("running") : s.end_reason; });
  }
};

// The fixture's runtime stops before the fixture goes, so the watcher never sees a dead desktop.
struct WatchedFixture {
  ShellFixture f;
  Screen screen{*f.core->services->screen};
  explicit WatchedFixture(std::optional<ZozaFile> file = std::nullopt) : f(std::move(file)) {}
  ~WatchedFixture() { f.rt.shutdown(deadline(5s)); }
  void watch() { setup_screen_watcher(f.app); }
  std::vector<std::string> overlay_windows() const {
    std::vector<std::string> out;
    for (auto& label : f.desktop.window_labels())
      if (label.rfind("screen-", 0) == 0) out.push_back(label);
    return out;
  }
};

using testing::eventually;

nlohmann::json idle_payload() { return {{"session", nullptr}, {"pausedByPerson", false}, {"waiting", false}}; }

TEST(ScreenWatcher, FirstLookAtOnceThenEveryChange) {
  WatchedFixture w;
  w.watch();
  // One "screen" and one refresh at start, without a session and so without the key.
  ASSERT_TRUE(eventually([&] { return w.f.changed_events() == 1; }));
  ASSERT_EQ(w.f.desktop.emitted("screen").size(), 1u);
  EXPECT_EQ(w.f.desktop.emitted("screen")[0].payload, idle_payload());
  EXPECT_EQ(w.f.desktop.hotkey_registrations(), 0);
  EXPECT_TRUE(w.overlay_windows().empty());

  w.screen.start("session:abc");
  ASSERT_TRUE(eventually([&] { return w.f.changed_events() == 2; }));
  EXPECT_TRUE(w.f.desktop.hotkey_registered());
  EXPECT_EQ(w.overlay_windows(), (std::vector<std::string>{"screen-border-0", "screen-pill"}));
  EXPECT_EQ(w.f.desktop.emitted("screen").back().payload,
            (nlohmann::json{{"session", {{"by", "session:abc"}, {"startedMs", 1000}, {"lastMs", 2000}}},
                            {"pausedByPerson", false},
                            {"waiting", false}}));

  // The person takes control: the bar redraws from the event, key and windows stay.
  w.screen.change([](ScreenState& s) {
    s.person_has_control = true;
    s.hand_over_note = "Sign in";
  });
  ASSERT_TRUE(eventually([&] { return w.f.changed_events() == 3; }));
  EXPECT_EQ(w.f.desktop.emitted("screen").back().payload["handedOver"], "Sign in");
  EXPECT_EQ(w.f.desktop.hotkey_registrations(), 1);
  const auto calls = w.f.desktop.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create_window screen-pill"), 1);

  w.screen.end();
  ASSERT_TRUE(eventually([&] { return w.f.changed_events() == 4; }));
  EXPECT_FALSE(w.f.desktop.hotkey_registered());
  EXPECT_TRUE(w.overlay_windows().empty());
  EXPECT_EQ(w.f.desktop.emitted("screen").back().payload, idle_payload());
}

TEST(ScreenWatcher, EndsWhenTheWatchCloses) {
  WatchedFixture w;
  Flag ended = w.f.rt.spawn(screen_watcher(w.f.app, w.f.core->services->screen), "watcher");
  ASSERT_TRUE(eventually([&] { return w.f.changed_events() == 1; }));
  w.screen.sc.screen_changed().close();
  EXPECT_TRUE(eventually([&] { return ended.is_set(); }));
}

TEST(ScreenWatcher, ATakenKeyIsSaidAndTheOverlaysStillShow) {
  WatchedFixture w;
  w.f.desktop.set_hotkey_answer(Error("Ctrl+Alt+Shift+S is taken by another program"));
  w.watch();
  ASSERT_TRUE(eventually([&] { return w.f.changed_events() == 1; }));
  ::testing::internal::CaptureStderr();
  w.screen.start();
  ASSERT_TRUE(eventually([&] { return w.f.changed_events() == 2; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vantrel-marn: couldn't register the stop hotkey: Ctrl+Alt+Shift+S is taken by another program\n");
  EXPECT_EQ(w.overlay_windows(), (std::vector<std::string>{"screen-border-0", "screen-pill"}));
}

// The main thread is slow: the session has ended before the grab is even made. What the main
// thread then runs, in order, leaves neither a window nor the key.
TEST(ScreenWatcher, AShortSessionLeavesNothing) {
  WatchedFixture w;
  w.f.desktop.set_inline_posts(false);
  w.watch();
  // The first look done, the tray's update of its refresh run: nothing waits for the main thread.
  ASSERT_TRUE(eventually([&] {
    w.f.desktop.run_posted();
    return w.f.changed_events() == 1 && w.f.desktop.posted_waiting() == 0;
  }));
  w.screen.start();
  // The one job now queued is the grab, which the watcher waits for.
  ASSERT_TRUE(eventually([&] { return w.f.desktop.posted_waiting() == 1; }));
  w.screen.end();
  // Run the main thread's jobs as they come until the watcher has had its look at the end.
  ASSERT_TRUE(eventually([&] {
    w.f.desktop.run_posted();
    return w.f.changed_events() == 3 && w.f.desktop.posted_waiting() == 0;
  }));
  EXPECT_TRUE(w.overlay_windows().empty());
  EXPECT_FALSE(w.f.desktop.hotkey_registered());
  std::vector<std::string> steps;
  for (const auto& call : w.f.desktop.calls())
    if (call == "register_hotkey" || call == "unregister_hotkey" || call.rfind("create_window", 0) == 0 ||
        call.rfind("destroy_window", 0) == 0)
      steps.push_back(call);
  EXPECT_EQ(steps, (std::vector<std::string>{"register_hotkey", "create_window screen-border-0",
                                             "create_window screen-pill", "unregister_hotkey",
                                             "destroy_window screen-border-0", "destroy_window screen-pill"}));
}

TEST(ScreenWatcher, StopHotkeyEndsTheSessionAndScreenControl) {
  WatchedFixture w;
  ASSERT_TRUE(set_screen_tier(*w.f.core, true));
  w.watch();
  ASSERT_TRUE(eventually([&] { return w.f.changed_events() >= 1; }));
  w.screen.start();
  ASSERT_TRUE(eventually([&] { return w.f.desktop.hotkey_registered() && !w.overlay_windows().empty(); }));

  const auto refreshes = w.f.changed_events();
  w.f.desktop.press_hotkey(KeyState::released);
  EXPECT_EQ(w.screen.end_reason(), "running");
  EXPECT_EQ(w.f.changed_events(), refreshes);

  w.f.desktop.press_hotkey(KeyState::pressed);
  EXPECT_EQ(w.screen.end_reason(), "stopped by you");
  EXPECT_FALSE(w.f.live().tiers.screen);
  EXPECT_FALSE(w.f.saved().settings.tiers.screen);
  ASSERT_TRUE(eventually([&] { return !w.f.desktop.hotkey_registered() && w.overlay_windows().empty(); }));
}

TEST(ScreenWatcher, StopHotkeyBeforeSetupOnlyRefreshes) {
  ShellFixture f(std::nullopt, false);
  on_stop_hotkey(f.app, KeyState::pressed);
  on_stop_hotkey(f.app, KeyState::released);
  // Nothing registered: nothing stopped, and the refresh has nothing to show.
  EXPECT_EQ(f.changed_events(), 0u);
  EXPECT_TRUE(f.desktop.calls().empty());
}

}  // namespace
}  // namespace marn
