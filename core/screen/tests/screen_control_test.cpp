#include "core/screen/screen_control.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "core/screen/display_views.hpp"
#include "core/screen/fake_desktop.hpp"
#include "testing/activity.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using testing::read_file;
using testing::TempDir;

struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<ScreenControl> screen =
      std::make_shared<ScreenControl>(ActivityLog::in(dir.path()), dir / "screens", desktop);

  void start_session(std::string by) {
    screen->with_state([&](ScreenState& s) {
      ++s.generation;
      s.session = ScreenSession{std::move(by), 1000, 1000};
    });
    screen->set_input_watch(desktop->start_input_watch([] {}));
  }
  std::vector<nlohmann::json> activity() const { return testing::activity_lines(dir.path()); }
};

TEST(ScreenControl, EndingWithoutASessionMovesOnlyTheEpochAndGeneration) {
  Fixture f;
  f.screen->with_state([](ScreenState& s) {
    s.end_reason = "Yeb finished";
    s.last_space["yeb"] = ScreenSpace{};
  });
  const auto epoch = control_epoch(*f.screen);
  const auto changes = f.screen->screen_changed().count();
  end_screen_session(*f.screen, "stopped by you");
  EXPECT_EQ(control_epoch(*f.screen), epoch + 1);
  EXPECT_EQ(f.screen->screen_changed().count(), changes);
  f.screen->with_state([](const ScreenState& s) {
    EXPECT_EQ(s.generation, 1u);
    EXPECT_EQ(s.end_reason, "Yeb finished");  // kept: no session ended
    EXPECT_TRUE(s.last_space.empty());
  });
  EXPECT_TRUE(f.activity().empty());
  EXPECT_TRUE(f.desktop->input_jobs().empty());
}

TEST(ScreenControl, EndingReleasesButtonsThenKeysLastPressedFirst) {
  Fixture f;
  f.start_session("yeb");
  f.screen->with_state([](ScreenState& s) {
    s.held_buttons = {MouseButton::left};
    s.held_keys = {Key::named(NamedKey::Kind::shift), Key::character(U'a')};
    s.person_has_control = true;
    s.hand_over_note = "log in please";
  });
  const auto changes = f.screen->screen_changed().count();
  f.desktop->set_input_result(Error("the input thread stopped"));  // ignored: the session ends anyway

  end_screen_session(*f.screen, "stopped by you");

  const auto jobs = f.desktop->input_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const std::vector<InputStep> expected = {
      ButtonStep{MouseButton::left, Direction::release},
      KeyStep{Key::character(U'a'), Direction::release},
      KeyStep{Key::named(NamedKey::Kind::shift), Direction::release},
  };
  EXPECT_EQ(jobs[0], expected);
  f.screen->with_state([](const ScreenState& s) {
    EXPECT_FALSE(s.session);
    EXPECT_FALSE(s.person_has_control);
    EXPECT_FALSE(s.hand_over_note);
    EXPECT_TRUE(s.held_buttons.empty());
    EXPECT_TRUE(s.held_keys.empty());
    EXPECT_EQ(s.end_reason, "stopped by you");
    EXPECT_EQ(s.generation, 2u);
  });
  EXPECT_FALSE(f.screen->has_input_watch());
  EXPECT_EQ(f.desktop->watches_running(), 0);
  EXPECT_EQ(f.screen->screen_changed().count(), changes + 1);
  const auto lines = f.activity();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "screen");
  EXPECT_EQ(lines[0]["action"], "session_ended");
  EXPECT_EQ(lines[0]["by"], "yeb");
  EXPECT_EQ(lines[0]["detail"], "stopped by you");

  // Nothing held: no input job at all.
  f.start_session("yeb");
  end_screen_session(*f.screen, "idle for 2 minutes");
  EXPECT_EQ(f.desktop->input_jobs().size(), 1u);
}

TEST(ScreenControl, PersonInputTakesControlOnceAndOnlyInASession) {
  Fixture f;
  on_person_input(*f.screen);  // no session: nothing
  EXPECT_EQ(control_epoch(*f.screen), 0u);

  f.start_session("session:42");
  f.screen->with_state([](ScreenState& s) { s.ignore_input_until_ms = ~std::uint64_t{0}; });
  on_person_input(*f.screen);  // the approval click is still being ignored
  EXPECT_FALSE(f.screen->with_state([](const ScreenState& s) { return s.person_has_control; }));

  f.screen->with_state([](ScreenState& s) {
    s.ignore_input_until_ms = 0;
    s.hand_over_note = "old note";
  });
  on_person_input(*f.screen);
  on_person_input(*f.screen);  // already theirs: only the time is refreshed
  EXPECT_EQ(control_epoch(*f.screen), 1u);
  f.screen->with_state([](const ScreenState& s) {
    EXPECT_TRUE(s.person_has_control);
    EXPECT_FALSE(s.hand_over_note);
    EXPECT_GT(s.person_since_ms, 0u);
  });
  const auto lines = f.activity();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["action"], "paused");
  EXPECT_EQ(lines[0]["by"], "session:42");
  EXPECT_EQ(lines[0]["detail"], "you took over (mouse or keyboard)");
}

TEST(ScreenControl, SessionViewShowsNoteAndWaitingOnlyWhileThePersonHasControl) {
  Fixture f;
  f.start_session("yeb");
  f.screen->with_state([](ScreenState& s) {
    s.hand_over_note = "a note";
    s.waiters = 2;
  });
  auto agent = session_view(*f.screen);
  EXPECT_FALSE(agent.hand_over_note);
  EXPECT_FALSE(agent.waiting);
  ASSERT_TRUE(agent.session);
  EXPECT_EQ(agent.session->by, "yeb");

  f.screen->with_state([](ScreenState& s) { s.person_has_control = true; });
  auto person = session_view(*f.screen);
  EXPECT_EQ(person.hand_over_note, "a note");
  EXPECT_TRUE(person.waiting);
}

TEST(ScreenControl, HandBackSecondsInTheView) {
  struct Case {
    const char* name;
    std::uint64_t ms;
    std::optional<std::uint32_t> secs;
  };
  const Case cases[] = {
      {"never", 0, std::nullopt},
      {"rounded down", 1500, 1},
      {"thirty seconds", 30000, 30},
  };
  Fixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.screen->set_auto_hand_back_ms(c.ms);
    EXPECT_EQ(session_view(*f.screen).auto_hand_back_secs, c.secs);
  }
}

TEST(ScreenControl, HandBackChangeBumpsOnlyWhenTheValueDiffers) {
  Fixture f;
  const auto before = f.screen->screen_changed().count();
  EXPECT_FALSE(f.screen->set_auto_hand_back_ms(0));
  EXPECT_TRUE(f.screen->set_auto_hand_back_ms(30000));
  EXPECT_FALSE(f.screen->set_auto_hand_back_ms(30000));
  EXPECT_EQ(f.screen->screen_changed().count(), before + 1);
}

TEST(ScreenControl, ScreenViewFollowsTheBackend) {
  const auto missing_text =
      "macOS hasn't given Vantrel Marn Screen Recording and Accessibility permission on the computer, so "
      "screen control can't work. The person can grant it in Vantrel Marn (Screen control → Open System "
      "Settings). Unsigned test builds lose it after every update.";
  struct Case {
    const char* name;
    std::optional<std::string> unsupported;
    DesktopPermissions permissions;
    Result<std::vector<DisplayInfo>> displays;
    std::optional<std::string> reason;
    std::size_t display_count;
  };
  const DisplayInfo d0{"Built-in", 0, 0, 0, 1920, 1080, 1.0f, true};
  const DisplayInfo d1{"Side", 1, 1920, 0, 2560, 1600, 2.0f, false};
  const std::vector<DisplayInfo> two{d0, d1};
  const Case cases[] = {
      {"unsupported session", "Wayland", {PermissionState::granted, PermissionState::granted}, two, "Wayland", 0},
      {"both permissions missing", std::nullopt, {PermissionState::missing, PermissionState::missing}, two,
       missing_text, 0},
      {"can't tell counts as granted", std::nullopt, {PermissionState::cant_tell, PermissionState::cant_tell}, two,
       std::nullopt, 2},
      {"display list unreadable", std::nullopt, {PermissionState::granted, PermissionState::granted},
       Error("can't list displays: gone"), std::nullopt, 0},  // still available, with no displays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.desktop->set_unsupported(c.unsupported);
    f.desktop->set_permissions(c.permissions);
    f.desktop->set_displays(c.displays);
    const ScreenView v = screen_view(*f.screen, false);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.available, !c.reason);
    EXPECT_EQ(v.displays.size(), c.display_count);
    EXPECT_FALSE(v.ask);
  }

  Fixture f;
  f.desktop->set_displays(two);
  f.start_session("yeb");
  f.screen->with_state([](ScreenState& s) {
    s.person_has_control = true;
    s.hand_over_note = "please log in";
    s.waiters = 1;
  });
  const ScreenView v = screen_view(*f.screen, true);
  const std::vector<DisplayView> views{{0, "Built-in", 1429, 804, true}, {1, "Side", 1356, 847, false}};
  EXPECT_EQ(v.displays, views);
  EXPECT_EQ(v.session, "yeb");
  EXPECT_TRUE(v.ask);
  EXPECT_TRUE(v.paused_by_person);
  EXPECT_TRUE(v.handed_over);
  EXPECT_TRUE(v.waiting_for_control);
}

TEST(ScreenControl, OpenCheckRefusesPauseBeforeTier) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> paused_until;
    bool screen_on;
    std::optional<OpenRefusal> refusal;
  };
  const OpenRefusal paused{"Marn is paused on the computer", OpenFailReason::paused};
  const OpenRefusal off{"Screen control is switched off on the computer (only the person there can turn it on)",
                        OpenFailReason::switched_off};
  const Case cases[] = {
      {"open", std::nullopt, true, std::nullopt},
      {"paused", 2000, true, paused},
      {"paused and off: the pause wins", 2000, false, paused},
      {"pause over", 1000, true, std::nullopt},  // the pause ends at its time exactly
      {"off", std::nullopt, false, off},
      {"pause over but off", 500, false, off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.paused_until = c.paused_until;
    s.tiers.screen = c.screen_on;
    EXPECT_EQ(screen_open_check(s, 1000), c.refusal);
  }
}

TEST(DisplayViews, FitsTheDefaultScreenshotSize) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::uint32_t fit_w, fit_h;
  };
  const Case cases[] = {
      {"full HD, by pixel count", 1920, 1080, 1429, 804},
      {"small stays", 800, 600, 800, 600},
      {"wide, by long edge", 4000, 100, 1568, 39},
      {"a thin line keeps one pixel", 100000, 1, 1568, 1},
      {"zero width", 0, 100, 1, 100},  // unscaled, each 0 made 1
      {"zero both", 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_size(1150000, 1568, c.w, c.h), std::make_pair(c.fit_w, c.fit_h));
  }
}

}  // namespace
}  // namespace marn
