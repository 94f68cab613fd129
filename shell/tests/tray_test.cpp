#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/settings_ops.hpp"
#include "core/base/async/runtime.hpp"
#include "core/screen/sessions.hpp"
#include "shell/commands.hpp"
#include "shell/refresh.hpp"
#include "shell/status_line.hpp"
#include "shell/tests/shell_fixture.hpp"
#include "shell/tests/tray_views.hpp"
#include "testing/eventually.hpp"

namespace marn {
namespace {

using testing::eventually;
using testing::read_file;
using testing::linked_view;
using testing::ShellFixture;
using Kind = TrayEntry::Kind;
using namespace std::chrono_literals;

// One entry as a row: kind, id, text, enabled, checked.
struct Row {
  Kind kind;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
};
Row sep() { return Row{Kind::separator, "", "", true, false}; }
Row item(std::string id, std::string text, bool enabled = true) {
  return Row{Kind::plain, std::move(id), std::move(text), enabled, false};
}
Row box(std::string id, std::string text, bool enabled, bool checked) {
  return Row{Kind::check, std::move(id), std::move(text), enabled, checked};
}

void expect_menu(const TrayMenu& menu, const std::vector<Row>& want) {
  ASSERT_EQ(menu.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i + 1) + " " + want[i].id);
    EXPECT_EQ(menu[i].kind, want[i].kind);
    if (want[i].kind == Kind::separator) continue;
    EXPECT_EQ(menu[i].id, want[i].id);
    EXPECT_EQ(menu[i].text, want[i].text);
    EXPECT_EQ(menu[i].enabled, want[i].enabled);
    EXPECT_EQ(menu[i].checked, want[i].checked);
  }
}

RunningCommand running(std::uint64_t id, std::string command) {
  RunningCommand r;
  r.id = id;
  r.command = std::move(command);
  return r;
}

TEST(TrayMenu, NotLinkedOffersOnlyLinkingUpdatesAndQuit) {
  StateView v;
  v.state = "unpaired";
  expect_menu(build_tray_menu(v), {
                                      item("status", "Not linked", false),
                                      sep(),
                                      item("open", "Zoza this computer…"),
                                      sep(),
                                      item("check_updates", "Check for updates"),
                                      item("quit", "Quit Vantrel Marn"),
                                  });
}

TEST(TrayMenu, ASessionOffersStopAndHandBackOnlyWhileThePersonHasControl) {
  StateView v = linked_view();
  v.screen.session = "Yeb";
  const std::string status = status_line(v);
  expect_menu(build_tray_menu(v), {
                                      item("status", status, false),
                                      sep(),
                                      item("stop_screen", "Stop screen control (Ctrl+Alt+Shift+S)"),
                                      sep(),
                                      item("open", "Open Vantrel Marn…"),
                                      sep(),
                                      item("quit", "Quit Vantrel Marn"),
                                  });

  v.screen.paused_by_person = true;
  expect_menu(build_tray_menu(v), {
                                      item("status", status_line(v), false),
                                      sep(),
                                      item("hand_back", "Hand back to Yeb"),
                                      item("stop_screen", "Stop screen control (Ctrl+Alt+Shift+S)"),
                                      sep(),
                                      item("open", "Open Vantrel Marn…"),
                                      sep(),
                                      item("quit", "Quit Vantrel Marn"),
                                  });
}

TEST(TrayMenu, LinkedShowsEverySwitchAsItIs) {
  StateView v = linked_view();
  v.home_internet = true;
  v.commands = true;
  v.screen.on = true;
  expect_menu(build_tray_menu(v),
              {
                  item("status", "Connected to Attic", false),
                  sep(),
                  box("home_internet", "Home internet (Yeb's browser uses this connection)", true, true),
                  box("browser", "Yeb's browser (a separate Chrome profile you sign into)", true, false),
                  item("open_browser", "Open Yeb's browser…", false),
                  item("stop_browser", "Stop Yeb using your browser", false),
                  box("commands", "Commands and files (runs programs in folders you choose)", true, true),
                  item("stop_commands", "Stop Yeb's commands", false),
                  box("screen", "Screen control (screenshots, mouse and keyboard)", true, true),
                  sep(),
                  item("pause", "Pause for an hour"),
                  item("activity", "View activity…"),
                  item("open", "Open Vantrel Marn…"),
                  sep(),
                  item("unlink", "Unlink this computer…"),
                  sep(),
                  item("check_updates", "Check for updates"),
                  item("quit", "Quit Vantrel Marn"),
              });
}

// The entries of the linked layout that follow the snapshot, one case each.
TEST(TrayMenu, LinkedEntriesFollowTheSnapshot) {
  struct Case {
    const char* name;
    std::function<void(StateView&)> change;
    std::size_t index;  // from 0
    Row want;
  };
  const std::string fifty = "abcdefghij" "klmnopqrst" "uvwxyzABCD" "EFGHIJKLMN" "OPQRSTUVWX";
  const Case cases[] = {
      {"Chrome missing, switch off: nothing to turn on", [](StateView& v) { v.browser_name.reset(); }, 3,
       box("browser", "Yeb's browser (needs Google Chrome)", false, false)},
      {"Chrome missing, switch on: it can still be turned off",
       [](StateView& v) {
         v.browser_name.reset();
         v.browser = true;
       },
       3, box("browser", "Yeb's browser (needs Google Chrome)", true, true)},
      {"browser on: it can be opened", [](StateView& v) { v.browser = true; }, 4,
       item("open_browser", "Open Yeb's browser…", true)},
      {"browser in use: it can be stopped", [](StateView& v) { v.browser_in_use = true; }, 5,
       item("stop_browser", "Stop Yeb using your browser", true)},
      {"a 50-character command shows its first 40",
       [&](StateView& v) { v.running = {running(3, fifty)}; }, 7,
       item("stop_commands", "Stop: " + fifty.substr(0, 40), true)},
      // Characters, not bytes: a cut inside "é" would send broken UTF-8 to the panel.
      {"40 characters of a multibyte command",
       [](StateView& v) {
         std::string c;
         for (int i = 0; i < 45; ++i) c += "é";
         v.running = {running(1, c)};
       },
       7,
       item("stop_commands",
            [] {
              std::string c = "Stop: ";
              for (int i = 0; i < 40; ++i) c += "é";
              return c;
            }(),
            true)},
      {"the command with the smallest id",
       [](StateView& v) { v.running = {running(9, "make test"), running(4, "ls -la"), running(7, "pwd")}; }, 7,
       item("stop_commands", "Stop: ls -la", true)},
      {"a short command is shown whole", [](StateView& v) { v.running = {running(1, "ls")}; }, 7,
       item("stop_commands", "Stop: ls", true)},
      {"screen control unsupported here", [](StateView& v) { v.screen.unsupported = "Wayland"; }, 8,
       box("screen", "Screen control (screenshots, mouse and keyboard)", false, false)},
      {"paused: resume", [](StateView& v) { v.paused_until = 1'900'000'000'000; }, 10, item("resume", "Resume")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateView v = linked_view();
    c.change(v);
    const TrayMenu menu = build_tray_menu(v);
    ASSERT_EQ(menu.size(), 18u);
    expect_menu({menu[c.index]}, {c.want});
  }
}

TEST(TrayMenu, TheUpdateEntryFollowsThePhase) {
  struct Case {
    const char* name;
    UpdateStatus update;
    bool browser_in_use;
    Row want;
  };
  const Case cases[] = {
      {"idle", {std::nullopt, std::nullopt, UpdatePhase::idle}, false, item("check_updates", "Check for updates")},
      {"checking", {std::nullopt, std::nullopt, UpdatePhase::checking}, false,
       item("noop", "Checking for updates…", false)},
      {"up to date", {std::nullopt, std::nullopt, UpdatePhase::up_to_date}, false,
       item("check_updates", "Up to date · Check again")},
      {"downloading", {"0.5.0", std::nullopt, UpdatePhase::downloading}, false,
       item("noop", "Downloading update 0.5.0…", false)},
      {"downloading without a version", {std::nullopt, std::nullopt, UpdatePhase::downloading}, false,
       item("check_updates", "Check for updates")},
      {"ready", {"0.5.0", std::nullopt, UpdatePhase::ready}, false,
       item("restart_to_update", "Restart to update to 0.5.0")},
      {"ready while Yeb's browser is in use", {"0.5.0", std::nullopt, UpdatePhase::ready}, true,
       item("restart_to_update", "Restart to update to 0.5.0 (Yeb's browser reconnects)")},
      {"ready without a version", {std::nullopt, std::nullopt, UpdatePhase::ready}, false,
       item("check_updates", "Check for updates")},
      {"error", {std::nullopt, "no network", UpdatePhase::error}, false, item("check_updates", "Check for updates")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateView linked = linked_view();
    linked.update = c.update;
    linked.browser_in_use = c.browser_in_use;
    const TrayMenu menu = build_tray_menu(linked);
    ASSERT_EQ(menu.size(), 18u);
    expect_menu({menu[16]}, {c.want});

    StateView unlinked;
    unlinked.update = c.update;
    unlinked.browser_in_use = c.browser_in_use;
    const TrayMenu short_menu = build_tray_menu(unlinked);
    ASSERT_EQ(short_menu.size(), 6u);
    expect_menu({short_menu[4]}, {c.want});
  }
}

// --- what the entries do, on a real core --------------------------------------------------

class TrayEvent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.desktop.create_window(WindowSettings{}).ok());
    // The first snapshot stores the version the screen permissions were seen on; the files
    // the tests compare are those after it.
    refresh_ui(f.app);
  }
  // The tray's tasks end with a refresh that reaches the desktop: they must be done before the
  // fixture goes.
  void TearDown() override { EXPECT_TRUE(eventually([&] { return f.rt.live_tasks() == 0; })); }

  std::string zoza_json() { return read_file(f.data / "zoza.json"); }
  std::string activity_text() { return read_file(f.data / "activity.jsonl"); }
  std::vector<std::string> views_shown() {
    std::vector<std::string> out;
    for (const auto& e : f.desktop.emitted("show-view")) out.push_back(e.payload.get<std::string>());
    return out;
  }

  ShellFixture f;
};

TEST_F(TrayEvent, DirectSwitchesChangeTheSettingsAndRecordThem) {
  struct Case {
    const char* name;
    std::string id;
    std::function<void(ShellFixture&)> before;
    std::function<bool(const Settings&)> changed;
  };
  const Case cases[] = {
      // Home internet starts on.
      {"home internet off", "home_internet", [](ShellFixture&) {},
       [](const Settings& s) { return !s.tiers.home_internet; }},
      {"home internet on", "home_internet",
       [](ShellFixture& f) { ASSERT_TRUE(set_home_internet_tier(*f.core, false).ok()); },
       [](const Settings& s) { return s.tiers.home_internet; }},
      {"pause", "pause", [](ShellFixture&) {}, [](const Settings& s) { return s.paused_until.has_value(); }},
      {"resume", "resume", [](ShellFixture& f) { ASSERT_TRUE(pause_zoza(*f.core, 60).ok()); },
       [](const Settings& s) { return !s.paused_until || *s.paused_until <= system_wall_clock().now_ms(); }},
      {"commands on: off", "commands", [](ShellFixture& f) { ASSERT_TRUE(set_commands_tier(*f.core, true).ok()); },
       [](const Settings& s) { return !s.tiers.commands; }},
      {"stop commands", "stop_commands", [](ShellFixture& f) { ASSERT_TRUE(set_commands_tier(*f.core, true).ok()); },
       [](const Settings& s) { return !s.tiers.commands; }},
      {"stop screen control", "stop_screen", [](ShellFixture& f) { ASSERT_TRUE(set_screen_tier(*f.core, true).ok()); },
       [](const Settings& s) { return !s.tiers.screen; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture g;
    c.before(g);
    const std::string file_before = read_file(g.data / "zoza.json");
    const std::string log_before = read_file(g.data / "activity.jsonl");
    const std::size_t changed_before = g.changed_events();

    on_tray_menu_event(g.app, c.id);

    EXPECT_TRUE(c.changed(g.live()));
    EXPECT_TRUE(c.changed(g.saved().settings));
    EXPECT_NE(read_file(g.data / "zoza.json"), file_before);
    EXPECT_GT(read_file(g.data / "activity.jsonl").size(), log_before.size());
    EXPECT_GT(g.changed_events(), changed_before);
  }
}

TEST_F(TrayEvent, PauseLastsAnHour) {
  f.fix_clock();
  on_tray_menu_event(f.app, "pause");
  EXPECT_EQ(f.saved().settings.paused_until, testing::kFixedNow + 60 * 60 * 1000);
}

TEST_F(TrayEvent, CommandsAndScreenWhileOffOnlyOpenTheirView) {
  const std::string file_before = zoza_json();
  const std::string log_before = activity_text();
  on_tray_menu_event(f.app, "commands");
  on_tray_menu_event(f.app, "screen");
  EXPECT_EQ(views_shown(), (std::vector<std::string>{"commands", "screen"}));
  EXPECT_FALSE(f.live().tiers.commands);
  EXPECT_FALSE(f.live().tiers.screen);
  EXPECT_EQ(zoza_json(), file_before);
  EXPECT_EQ(activity_text(), log_before);
  const auto main = f.desktop.window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->shown);
  EXPECT_TRUE(main->focused);
}

TEST_F(TrayEvent, ScreenWhileOnSwitchesItOff) {
  ASSERT_TRUE(set_screen_tier(*f.core, true).ok());
  on_tray_menu_event(f.app, "screen");
  EXPECT_FALSE(f.live().tiers.screen);
  EXPECT_FALSE(f.saved().settings.tiers.screen);
  EXPECT_TRUE(views_shown().empty());
}

TEST_F(TrayEvent, ViewEntriesOpenTheWindowOnTheirView) {
  ASSERT_TRUE(f.core->change_file([](ZozaFile& file) { file.pairing = testing::test_pairing(); }).ok());
  for (const char* id : {"open", "activity", "unlink"}) on_tray_menu_event(f.app, id);
  EXPECT_EQ(views_shown(), (std::vector<std::string>{"home", "activity", "unlink"}));
  // The tray never unlinks by itself: the window asks first.
  EXPECT_TRUE(f.saved().pairing.has_value());
}

TEST_F(TrayEvent, EveryEntryEndsWithARefreshAndUnknownOnesDoNothingElse) {
  const std::string file_before = zoza_json();
  for (const char* id : {"status", "noop", "something else"}) {
    SCOPED_TRACE(id);
    const std::size_t changed = f.changed_events();
    const std::size_t trays = f.desktop.trays().size();
    on_tray_menu_event(f.app, id);
    EXPECT_EQ(f.changed_events(), changed + 1);
    EXPECT_EQ(f.desktop.trays().size(), trays + 1);
  }
  EXPECT_EQ(zoza_json(), file_before);
  EXPECT_TRUE(views_shown().empty());
}

TEST_F(TrayEvent, QuitStopsWorkAndAsksToExitWithZero) {
  on_tray_menu_event(f.app, "quit");
  EXPECT_EQ(f.desktop.quits(), std::vector<int>{0});
  EXPECT_GE(f.changed_events(), 1u);
}

TEST(TrayEventWithoutWindow, ShowingAViewDoesNothing) {
  ShellFixture f;
  on_tray_menu_event(f.app, "open");
  on_tray_menu_event(f.app, "commands");
  EXPECT_TRUE(f.desktop.emitted("show-view").empty());
  for (const auto& call : f.desktop.calls()) {
    EXPECT_EQ(call.find("show_window"), std::string::npos) << call;
    EXPECT_EQ(call.find("focus_window"), std::string::npos) << call;
  }
}

TEST_F(TrayEvent, AFailedBrowserSwitchShowsHomeAndTheError) {
  // The fake browser manager finds no Chrome, so turning Yeb's browser on fails.
  on_tray_menu_event(f.app, "browser");
  ASSERT_TRUE(eventually([&] { return !f.desktop.emitted("error").empty(); }));
  const auto error = f.desktop.emitted("error").front().payload.get<std::string>();
  EXPECT_NE(error.find("Yeb's browser needs Google Chrome"), std::string::npos) << error;
  EXPECT_EQ(views_shown(), std::vector<std::string>{"home"});
  // The window came up before the error was sent, so the page is there to show it.
  const auto calls = f.desktop.calls();
  const auto shown = std::find(calls.begin(), calls.end(), "show_window main");
  EXPECT_NE(shown, calls.end());
}

TEST_F(TrayEvent, OpeningTheBrowserWhileOffShowsHomeAndTheError) {
  on_tray_menu_event(f.app, "open_browser");
  ASSERT_TRUE(eventually([&] { return !f.desktop.emitted("error").empty(); }));
  EXPECT_EQ(f.desktop.emitted("error").front().payload, "turn on Yeb's browser first");
  EXPECT_EQ(views_shown(), std::vector<std::string>{"home"});
}

TEST_F(TrayEvent, StoppingTheBrowserSwitchesItOff) {
  f.browser->set_chrome(ChromeProgram{"/usr/bin/true", "Chromium"});
  auto on = block_on(f.rt, set_browser_tier(f.core, f.rt.blocking(), true), deadline(10s));
  ASSERT_TRUE(on && on->ok());
  on_tray_menu_event(f.app, "stop_browser");
  ASSERT_TRUE(eventually([&] { return !f.live().tiers.browser; }));
  EXPECT_TRUE(eventually([&] { return f.browser->closes() >= 1; }));
  EXPECT_TRUE(f.desktop.emitted("error").empty());
}

TEST_F(TrayEvent, AFailedUpdateInstallShowsHomeAndTheFullText) {
  const auto state = f.app.try_app_state();
  // What the restart command answers with nothing ready to install.
  auto direct = block_on(f.rt, command_restart_to_update(f.app, state), deadline(10s));
  ASSERT_TRUE(direct && !direct->ok());
  const std::string expected = direct->error().full();
  f.desktop.clear_emitted();

  on_tray_menu_event(f.app, "restart_to_update");
  ASSERT_TRUE(eventually([&] { return !f.desktop.emitted("error").empty(); }));
  EXPECT_EQ(f.desktop.emitted("error").front().payload, expected);
  EXPECT_EQ(views_shown(), std::vector<std::string>{"home"});
}

TEST_F(TrayEvent, TheTrayShowsTheNewStateAfterAClick) {
  on_tray_menu_event(f.app, "home_internet");
  const auto tray = f.desktop.tray();
  ASSERT_TRUE(tray);
  ASSERT_EQ(tray->menu.size(), 6u);  // not linked
  ASSERT_TRUE(f.core->change_file([](ZozaFile& file) { file.pairing = testing::test_pairing("Attic"); }).ok());
  on_tray_menu_event(f.app, "home_internet");
  const auto linked = f.desktop.tray();
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->menu.size(), 18u);
  EXPECT_EQ(linked->menu[2].id, "home_internet");
  EXPECT_TRUE(linked->menu[2].checked);  // off with the first click, on again with the second
  EXPECT_EQ(linked->title, "Vantrel Marn: " + linked->menu[0].text);
}

TEST_F(TrayEvent, HandBackGivesControlBackAndTheMenuFollowsTheSession) {
  ASSERT_TRUE(f.core->change_file([](ZozaFile& file) { file.pairing = testing::test_pairing(); }).ok());
  const auto screen = f.services().screen;
  ASSERT_TRUE(block_on(f.rt, start_screen_session(screen, "yeb", false, f.rt.blocking()), deadline(10s)));
  // The person takes over once the start grace is past.
  screen->with_state([](ScreenState& s) { s.ignore_input_until_ms = 0; });
  on_person_input(*screen);
  refresh_ui(f.app);
  ASSERT_EQ(f.desktop.tray()->menu.size(), 8u);
  EXPECT_EQ(f.desktop.tray()->menu[2].id, "hand_back");

  on_tray_menu_event(f.app, "hand_back");
  EXPECT_FALSE(session_view(*screen).person_has_control);
  EXPECT_NE(activity_text().find("you handed control back"), std::string::npos);
  // Still a session, the agent in control again: no hand-back entry.
  ASSERT_EQ(f.desktop.tray()->menu.size(), 7u);
  EXPECT_EQ(f.desktop.tray()->menu[2].id, "stop_screen");

  on_tray_menu_event(f.app, "stop_screen");
  EXPECT_FALSE(screen->with_state([](const ScreenState& s) { return s.session.has_value(); }));
  EXPECT_EQ(f.desktop.tray()->menu.size(), 18u);
}

TEST(TraySetup, PutsUpTheTrayAndHandsItsClicksOn) {
  ShellFixture f;
  ASSERT_TRUE(setup_tray(f.app).ok());
  const auto tray = f.desktop.tray();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->title, "Vantrel Marn: Not linked");
  ASSERT_EQ(tray->menu.size(), 6u);

  // Home internet starts on; the click turns it off.
  f.desktop.click_tray("home_internet");
  EXPECT_FALSE(f.live().tiers.home_internet);
}

TEST(TraySetup, FailsWhenTheTrayCantBeMade) {
  ShellFixture f;
  f.desktop.set_tray_answer(Error("no tray here"));
  auto made = setup_tray(f.app);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().full(), "no tray here");
}

}  // namespace
}  // namespace marn
