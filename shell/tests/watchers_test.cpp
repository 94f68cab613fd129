#include "shell/watchers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "core/base/durations.hpp"
#include "shell/refresh.hpp"
#include "shell/state_steps.hpp"
#include "shell/tests/shell_fixture.hpp"
#include "testing/eventually.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::stays_for;
using testing::ShellFixture;
using testing::test_pairing;

// The ticker stays out of the way of tests that count refreshes from other sources.
ZozaEnv idle_env(Runtime& rt) {
  return ZozaEnv{rt.executor(), rt.blocking(), [](StreamTask) -> Task<void> { co_return; }};
}

std::uint64_t ask(ShellFixture& f, const char* title) {
  return f.services().oversight.post_approval(PendingApproval{"run", title, "", "yeb", std::nullopt, std::nullopt, 0, 0}, 1).first;
}

// What standard error holds so far while gtest captures it: the capture is a file, which
// descriptor 2 names until the capture ends.
std::string stderr_so_far() {
  std::ifstream in("/proc/self/fd/2");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count_calls(const FakeShellDesktop& d, const std::string& call) {
  auto calls = d.calls();
  return std::count(calls.begin(), calls.end(), call);
}

TEST(RefreshUi, DoesNothingBeforeTheStateIsRegisteredAndAlwaysSendsChangedAfter) {
  ShellFixture f(std::nullopt, /*registered=*/false);
  refresh_ui(f.app);
  EXPECT_TRUE(f.desktop.emitted().empty());
  f.app.register_state(AppState{f.core, f.updates});
  refresh_ui(f.app);
  refresh_ui(f.app);
  auto changed = f.desktop.emitted("changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_TRUE(changed[0].payload.is_null());
}

TEST(UpdateState, SetPhaseReplacesTheWholeStatusAndRefreshes) {
  ShellFixture f;
  set_update_phase(f.app, *f.updates, UpdatePhase::error, std::nullopt, "no network");
  EXPECT_EQ(f.updates->status(), (UpdateStatus{std::nullopt, "no network", UpdatePhase::error}));
  set_update_phase(f.app, *f.updates, UpdatePhase::downloading, "0.5.0");
  EXPECT_EQ(f.updates->status(), (UpdateStatus{"0.5.0", std::nullopt, UpdatePhase::downloading}));
  EXPECT_EQ(f.changed_events(), 2u);
  EXPECT_EQ(serialize_update_status(f.updates->status()).dump(), R"({"phase":"downloading","version":"0.5.0","error":null})");
}

TEST(UpdateState, OneCheckHoldsThePermitAndASecondIsTurnedAwayAtOnce) {
  UpdateState updates;
  {
    auto first = updates.try_permit();
    ASSERT_TRUE(first);
    EXPECT_FALSE(updates.try_permit());
    auto moved = std::move(*first);
    first.reset();  // a moved-from permit releases nothing
    EXPECT_FALSE(updates.try_permit());
  }
  EXPECT_TRUE(updates.try_permit());
  EXPECT_EQ(updates.take_pending(), std::nullopt);
  updates.put_pending(PendingUpdate{"0.5.0", {1, 2}});
  updates.put_pending(PendingUpdate{"0.6.0", {3}});  // a newer one replaces it
  EXPECT_EQ(updates.pending_version(), "0.6.0");
  auto taken = updates.take_pending();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->package, (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(updates.pending_version(), std::nullopt);
}

TEST(ApprovalsWatcher, FirstQuestionRaisesMainOnceAndTheLastAnswerLowersIt) {
  ShellFixture f;
  ASSERT_TRUE(f.desktop.create_window(WindowSettings{}));
  f.desktop.clear_emitted();
  spawn_approvals_watcher(f.app, f.core);

  auto first = ask(f, "first");
  ASSERT_TRUE(eventually([&] { return f.desktop.emitted("show-view").size() == 1; }));
  auto main = f.desktop.window("main");
  EXPECT_EQ(main->keep_above, true);
  EXPECT_TRUE(main->unminimized);
  EXPECT_TRUE(main->shown);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(f.desktop.emitted("show-view")[0].payload, "home");
  ASSERT_TRUE(eventually([&] { return f.changed_events() >= 1; }));

  // The person hides the window while the question waits; another question keeps it hidden.
  ASSERT_TRUE(f.desktop.hide_window("main"));
  const auto changed_before = f.changed_events();
  auto second = ask(f, "second");
  ASSERT_TRUE(eventually([&] { return f.changed_events() > changed_before; }));
  EXPECT_TRUE(f.desktop.window("main")->hidden);
  EXPECT_EQ(count_calls(f.desktop, "show_window main"), 1u);
  EXPECT_EQ(f.desktop.emitted("show-view").size(), 1u);

  const auto changed_at_answer = f.changed_events();
  EXPECT_TRUE(f.services().oversight.answer_approval(first, true));
  ASSERT_TRUE(eventually([&] { return f.changed_events() > changed_at_answer; }));  // the watcher took the answer in
  EXPECT_EQ(f.desktop.window("main")->keep_above, true);  // one still waits
  EXPECT_TRUE(f.services().oversight.answer_approval(second, false));
  ASSERT_TRUE(eventually([&] { return f.desktop.window("main")->keep_above == false; }));
  EXPECT_TRUE(f.desktop.window("main")->hidden);

  // The list was empty once: the next question raises the window again.
  ask(f, "third");
  ASSERT_TRUE(eventually([&] { return f.desktop.emitted("show-view").size() == 2; }));
  EXPECT_TRUE(f.desktop.window("main")->shown);
}

TEST(ApprovalsWatcher, WithoutWindowMainTheHomeViewIsStillAskedFor) {
  ShellFixture f;
  spawn_approvals_watcher(f.app, f.core);
  ask(f, "q");
  ASSERT_TRUE(eventually([&] { return f.desktop.emitted("show-view").size() == 1; }));
  for (const auto& call : f.desktop.calls()) {
    EXPECT_EQ(call.find(" main"), std::string::npos) << call;  // no window call at all
  }
}

TEST(ApprovalsWatcher, RunningCommandsRefreshWithoutRaising) {
  ShellFixture f;
  ASSERT_TRUE(f.desktop.create_window(WindowSettings{}));
  spawn_approvals_watcher(f.app, f.core);
  auto reg = f.services().oversight.register_command(RunningCommand{"make", "/", "yeb", 0, 1});
  ASSERT_TRUE(eventually([&] { return f.changed_events() >= 1; }));
  f.services().oversight.unregister_command(reg.id);
  ASSERT_TRUE(eventually([&] { return f.changed_events() >= 2; }));
  EXPECT_TRUE(f.desktop.emitted("show-view").empty());
  EXPECT_EQ(f.desktop.window("main")->keep_above, std::nullopt);
}

TEST(StatusWatcher, RefreshesOnChangesButNotForTheValueCurrentAtStart) {
  ShellFixture f;  // not linked: nothing to start
  ::testing::internal::CaptureStderr();
  spawn_status_watcher(f.app, f.core, idle_env(f.rt));
  EXPECT_TRUE(stays_for(100ms, [&] { return f.changed_events() == 0; }));
  EXPECT_EQ(f.changed_events(), 0u);
  f.services().status.modify([](ZozaStatus& s) { s.active_streams = 1; });
  ASSERT_TRUE(eventually([&] { return f.changed_events() == 1; }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(StatusWatcher, AFailedStartWritesOneLineWithItsCauses) {
  ZozaFile file;
  file.pairing = test_pairing();
  ShellFixture f(file);  // linked, but the credential store holds nothing
  ::testing::internal::CaptureStderr();
  auto ended = f.rt.spawn(status_watcher(f.app, f.core, idle_env(f.rt)), "status_watcher");
  ASSERT_TRUE(eventually([&] { return f.credentials->calls().size() >= 1; }));
  const std::string line = "vantrel-marn: the zoza credential is missing; zoza again\n";
  EXPECT_TRUE(eventually([&] { return stderr_so_far().size() >= line.size(); }));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  f.services().status.modify([](ZozaStatus& s) { s.state = zoza_state::Connecting{}; });
  ASSERT_TRUE(eventually([&] { return f.changed_events() == 1; }));
  f.services().status.close();
  ASSERT_TRUE(eventually([&] { return ended.is_set(); }));
}

TEST(StartUp, APermissionLostSinceAnotherVersionOpensTheScreenView) {
  struct Case {
    const char* name;
    bool screen_on;
    PermissionState recording;
    std::optional<std::string> granted_on;
    bool shown;
  };
  const Case cases[] = {
      {"lost after an update", true, PermissionState::missing, "0.3.0", true},
      {"screen control off", false, PermissionState::missing, "0.3.0", false},
      {"never granted", true, PermissionState::missing, std::nullopt, false},
      {"still granted", true, PermissionState::granted, "0.3.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZozaFile file;
    file.settings.tiers.screen = c.screen_on;
    file.screen_grants_version = c.granted_on;
    ShellFixture f(file);
    f.backend->set_permissions(DesktopPermissions{c.recording, PermissionState::granted});
    ASSERT_TRUE(f.desktop.create_window(WindowSettings{}));
    ASSERT_TRUE(f.desktop.hide_window("main"));
    show_screen_view_if_permissions_reset(f.app, *f.core);
    auto views = f.desktop.emitted("show-view");
    EXPECT_EQ(views.size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(views[0].payload, "screen");
      EXPECT_TRUE(f.desktop.window("main")->shown);
    }
  }
}

TEST(RefreshTicker, TicksAtOnceAndThenEveryInterval) {
  Durations d;
  d.ui_refresh = 100ms;
  ShellFixture f(std::nullopt, true, d);
  spawn_refresh_ticker(f.app);
  ASSERT_TRUE(eventually([&] { return f.changed_events() == 1; }, 80ms));  // the first tick, at once
  ASSERT_TRUE(eventually([&] { return f.changed_events() >= 3; }, 2s));
}

}  // namespace
}  // namespace marn
