#include "core/app/settings_ops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/async/flag.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/clock.hpp"
#include "core/base/json_write.hpp"
#include "core/screen/fake_desktop.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "core/app/fake_credential_store.hpp"
#include "testing/activity.hpp"
#include "testing/eventually.hpp"
#include "testing/settable_clock.hpp"
#include "testing/temp_dir.hpp"
#include "core/model/zoza_file_io.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kNow = 1'700'000'000'000;

// Sets HOME for a scope.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> saved_;
};

// A core over a fresh data folder with a fake desktop and browser.
struct Fixture {
  // The core's wall clock; it outlives the core and every task of the runtime.
  testing::SettableClock clock;
  TempDir temp;
  fs::path data;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeBrowserManager> browser;
  std::shared_ptr<Core> core;
  Runtime rt;

  // The data folder is a fresh one, or `dir` (created) when given.
  explicit Fixture(std::optional<fs::path> dir = std::nullopt) : data(dir ? *dir : temp.path()) {
    fs::create_directories(data);
    browser = std::make_shared<FakeBrowserManager>(data);
    CorePlatform platform{desktop, browser};
    platform.environment.clock = &clock;
    auto opened = open_core(data, std::make_shared<FakeCredentialStore>(), "test", std::move(platform));
    if (!opened) throw std::runtime_error(opened.error().full());
    core = std::move(opened).value();
  }

  Services& services() { return *core->services; }
  Settings live() { return services().settings_snapshot(); }
  Settings saved() {
    auto file = load_zoza_file(data);
    if (!file) throw std::runtime_error(file.error().full());
    return file->settings;
  }
  // Takes the notification's permit if the box would be told now.
  bool box_told() {
    auto got = block_on(rt, next_of(services().settings_changed, deadline(0ms)), deadline(5s));
    return got && got->has_value();
  }
  std::vector<nlohmann::json> activity() { return testing::activity_lines_untimed(data); }
  // zoza.json can't be written while its temporary name is taken by a folder that isn't empty.
  void break_saves() { fs::create_directories(data / "zoza.json.tmp" / "keep"); }
  void start_session() {
    services().screen->with_state([](ScreenState& s) { s.session = ScreenSession{"yeb", 1, 1}; });
  }
  std::string end_reason() {
    return services().screen->with_state([](ScreenState& s) { return s.session ? std::string() : s.end_reason; });
  }
};

AllowedFolder folder(std::string path, AskMode ask = AskMode::once, std::vector<std::string> programs = {}) {
  AllowedFolder f;
  f.path = std::move(path);
  f.ask = ask;
  f.approved_programs = std::move(programs);
  return f;
}

nlohmann::json tier_event(const char* tier, bool on) {
  return {{"kind", "tier_changed"}, {"tier", tier}, {"on", on}};
}

TEST(ChangePattern, SavesThenTellsTheBoxThenRecords) {
  Fixture f;
  // A watcher standing in for the connection: when it is told, the file must already hold the
  // change.
  auto seen = OneShot<Settings>::make();
  Flag waiting;
  auto watcher = [](Notify changed, std::filesystem::path dir, Flag waiting, OneShot<Settings>::Sender tx) -> Task<void> {
    waiting.set();
    auto got = co_await next_of(changed, deadline(10s));
    if (!got) co_return;
    auto file = load_zoza_file(dir);
    if (file) tx.send(file->settings);
  };
  f.rt.spawn(watcher(f.services().settings_changed, f.data, waiting, std::move(seen.first)), "watcher");
  ASSERT_TRUE(testing::eventually([&] { return waiting.is_set(); }));  // it waits first

  ASSERT_TRUE(set_home_internet_tier(*f.core, false));
  auto at_wake = seen.second.recv_blocking(deadline(10s));
  ASSERT_TRUE(at_wake);
  EXPECT_FALSE(at_wake->tiers.home_internet);
  EXPECT_FALSE(f.live().tiers.home_internet);
  EXPECT_EQ(f.saved(), f.live());
  EXPECT_EQ(f.activity(), std::vector<nlohmann::json>{tier_event("homeInternet", false)});
}

TEST(ChangePattern, SettingTheSameValueStillSavesTellsAndRecords) {
  Fixture f;
  ASSERT_TRUE(f.live().tiers.home_internet);
  ASSERT_TRUE(set_home_internet_tier(*f.core, true));
  EXPECT_TRUE(fs::exists(f.data / "zoza.json"));
  EXPECT_TRUE(f.box_told());
  EXPECT_EQ(f.activity(), std::vector<nlohmann::json>{tier_event("homeInternet", true)});

  ASSERT_TRUE(pause_zoza(*f.core, std::nullopt));
  EXPECT_TRUE(f.box_told());
  EXPECT_EQ(f.activity().back(), (nlohmann::json{{"kind", "paused"}, {"untilMs", nullptr}}));
}

// The undo wakes the connection all the same: a stream accepted while the grant was live must
// look at the settings again.
TEST(ChangePattern, AFailedSaveUndoesAGrantRecordsNothingAndWakesTheConnection) {
  TempDir place;
  const std::string project = fs::canonical(place.path()).string() + "/project";
  fs::create_directories(project);
  struct Case {
    const char* name;
    std::function<Result<void>(Core&)> op;
  };
  const Case cases[] = {
      {"a tier on", [](Core& c) { return set_commands_tier(c, true); }},
      {"resuming", [](Core& c) { return pause_zoza(c, std::nullopt); }},
      {"the screen question off", [](Core& c) { return set_screen_ask(c, false); }},
      {"a hand-back time", [](Core& c) { return set_screen_auto_hand_back(c, 30); }},
      {"a folder asked less often", [](Core& c) { return set_folder_ask(c, "/w/a", "never"); }},
      {"a folder added",
       [&project](Core& c) -> Result<void> {
         auto added = add_allowed_folder(c, project);
         if (!added) return std::move(added).error();
         return Ok{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A pause to resume from and a folder that asks, saved before saves break.
    (void)f.services().change_settings([](Settings& s) { s.folders = {folder("/w/a", AskMode::every, {"make"})}; });
    ASSERT_TRUE(pause_zoza(*f.core, 60));
    (void)f.box_told();
    const auto lines = f.activity().size();
    const Settings before = f.live();
    const auto before_file = read_file(f.data / "zoza.json");
    f.break_saves();

    auto got = c.op(*f.core);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().full(), "");
    EXPECT_EQ(f.live(), before);
    EXPECT_EQ(f.services().screen->auto_hand_back_ms(), 0u);
    EXPECT_TRUE(f.box_told());
    EXPECT_EQ(f.activity().size(), lines);
    EXPECT_EQ(read_file(f.data / "zoza.json"), before_file);

    // Nothing left in memory may write the grant later: the next save is of the undone state.
    fs::remove_all(f.data / "zoza.json.tmp");
    ASSERT_TRUE(f.core->change_file([](ZozaFile&) {}));
    EXPECT_EQ(f.saved(), before);
  }
}

// The first folder is the base of relative paths: a re-added folder whose save failed goes back
// to where it stood.
TEST(ChangePattern, AFailedReAddPutsTheFolderBackInItsPlace) {
  TempDir place;
  const std::string root = fs::canonical(place.path()).string();
  fs::create_directories(root + "/first");
  fs::create_directories(root + "/second");
  Fixture f;
  (void)f.services().change_settings([&](Settings& s) {
    s.folders = {folder(root + "/first", AskMode::never, {"make"}), folder(root + "/second")};
  });
  const Settings before = f.live();
  f.break_saves();
  ASSERT_FALSE(add_allowed_folder(*f.core, root + "/first"));
  EXPECT_EQ(f.live().folders, before.folders);
}

TEST(ChangePattern, AFailedSaveStillTakesAwayInFull) {
  Fixture f;
  ASSERT_TRUE(set_commands_tier(*f.core, true));
  ASSERT_TRUE(set_screen_tier(*f.core, true));
  (void)f.box_told();
  auto& oversight = f.services().oversight;
  PendingApproval question;
  question.kind = "run";
  question.title = "t";
  auto [question_id, answer] = oversight.post_approval(question, 1);
  RunningCommand command;
  command.command = "sleep 100";
  auto running = oversight.register_command(command);
  f.start_session();
  const auto lines = f.activity().size();
  f.break_saves();

  auto off = set_commands_tier(*f.core, false);
  ASSERT_FALSE(off);
  EXPECT_FALSE(f.live().tiers.commands);
  EXPECT_TRUE(f.box_told());
  EXPECT_EQ(f.activity().back(), tier_event("commands", false));
  EXPECT_TRUE(running.stop.stopped());
  EXPECT_EQ(answer.try_recv(), false);
  EXPECT_TRUE(oversight.approval_views().empty());

  auto paused = pause_zoza(*f.core, 5);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(f.live().paused_until.has_value());
  EXPECT_EQ(f.end_reason(), "Marn paused");
  EXPECT_TRUE(f.box_told());

  (void)f.services().change_settings([](Settings& s) { s.folders = {folder("/w/a", AskMode::never)}; });
  ASSERT_FALSE(set_folder_ask(*f.core, "/w/a", "once"));
  EXPECT_EQ(f.live().folders, std::vector<AllowedFolder>{folder("/w/a", AskMode::once)});
  ASSERT_FALSE(remove_allowed_folder(*f.core, "/w/a"));
  EXPECT_TRUE(f.live().folders.empty());
  EXPECT_TRUE(f.box_told());

  f.start_session();
  ASSERT_FALSE(set_screen_tier(*f.core, false));
  EXPECT_EQ(f.end_reason(), "screen control turned off");
  EXPECT_FALSE(f.live().tiers.screen);
  std::vector<std::string> kinds;
  const auto events = f.activity();
  for (std::size_t i = lines; i < events.size(); ++i) kinds.push_back(events[i]["kind"]);
  // Each change is recorded; the two ended sessions record themselves.
  EXPECT_EQ(kinds, (std::vector<std::string>{"tier_changed", "screen", "paused", "folder", "folder", "tier_changed",
                                             "screen"}));
  (void)question_id;
}

TEST(ChangePattern, ConcurrentChangesBothReachTheFile) {
  Fixture f;
  constexpr int kRounds = 100;
  std::thread a([&] {
    for (int i = 0; i < kRounds; ++i) (void)set_screen_ask(*f.core, i % 2 == 1);
  });
  std::thread b([&] {
    for (int i = 0; i < kRounds; ++i) (void)set_home_internet_tier(*f.core, i % 2 == 0);
  });
  a.join();
  b.join();
  EXPECT_TRUE(f.live().screen_ask);
  EXPECT_FALSE(f.live().tiers.home_internet);
  EXPECT_EQ(f.saved(), f.live());
  EXPECT_EQ(f.activity().size(), 2u * kRounds);
}

TEST(AddAllowedFolder, RefusesWhatIsTooMuchOrNotAFolder) {
  TempDir place;
  const std::string root = fs::canonical(place.path()).string();
  fs::create_directories(root + "/home/ada/Projects/app");
  write_file(root + "/home/ada/notes.txt", "x");
  ScopedHome home(root + "/home/ada");
  Fixture f(root + "/appdata/marn");
  const std::string data = root + "/appdata/marn";
  fs::create_directories(data + "/inner");

  struct Case {
    const char* name;
    std::string chosen;
    std::string error;
  };
  const Case cases[] = {
      {"the root", "/", "a whole drive is too much; pick a project folder"},
      {"the root by another name", root + "/..//../../..", "a whole drive is too much; pick a project folder"},
      {"the home folder", root + "/home/ada", "your whole home folder is too much; pick a project folder inside it"},
      {"an ancestor of home", root + "/home", "your whole home folder is too much; pick a project folder inside it"},
      // Quoted as handed in, not as resolved.
      {"a file", root + "/home/ada/./notes.txt", root + "/home/ada/./notes.txt isn't a folder"},
      {"missing", root + "/home/ada/nope", root + "/home/ada/nope: no such file or directory"},
      // The box must not reach the file that holds its own permissions.
      {"the app's data folder", data, data + " holds Vantrel Marn's own settings; pick a project folder inside it"},
      {"a folder that holds it", fs::path(data).parent_path().string(),
       fs::path(data).parent_path().string() + " holds Vantrel Marn's own settings; pick a project folder inside it"},
      // Nor what lies inside it: the browser profile, the screenshots, the logs.
      {"a folder inside it", data + "/inner",
       data + "/inner lies inside Vantrel Marn's own data folder; pick a project folder elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = add_allowed_folder(*f.core, c.chosen);
    ASSERT_FALSE(got) << got->path;
    EXPECT_EQ(got.error().text, c.error);
  }
  EXPECT_TRUE(f.live().folders.empty());
  EXPECT_FALSE(fs::exists(f.data / "zoza.json"));
  EXPECT_FALSE(fs::exists(f.data / "activity.jsonl"));
}

TEST(AddAllowedFolder, AddsOnceAtTheEndWithTheDefaultMode) {
  TempDir place;
  const std::string root = fs::canonical(place.path()).string();
  fs::create_directories(root + "/home/ada/Projects/app");
  fs::create_directories(root + "/home/ada/Other");
  fs::create_directory_symlink(root + "/home/ada/Projects/app", root + "/home/ada/app-link");
  ScopedHome home(root + "/home/ada");
  Fixture f;

  auto first = add_allowed_folder(*f.core, root + "/home/ada/app-link");
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(first->path, root + "/home/ada/Projects/app");
  ASSERT_TRUE(add_allowed_folder(*f.core, root + "/home/ada/Other"));
  // What the person had allowed there is forgotten when it is added again.
  (void)f.services().change_settings([&](Settings& s) {
    s.folders[0].ask = AskMode::never;
    s.folders[0].approved_programs = {"make"};
    s.folders[0].deletes_approved = true;
  });
  auto again = add_allowed_folder(*f.core, root + "/home/ada/Projects/app/");
  ASSERT_TRUE(again);

  const auto folders = f.live().folders;
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].path, root + "/home/ada/Other");
  EXPECT_EQ(folders[1], folder(root + "/home/ada/Projects/app"));
  EXPECT_EQ(f.saved(), f.live());
  EXPECT_EQ(f.activity().back(), (nlohmann::json{{"kind", "folder"}, {"action", "added"},
                                                 {"path", root + "/home/ada/Projects/app"}, {"ask", "once"}}));
}

TEST(FolderSettings, RemoveAndAskModes) {
  Fixture f;
  (void)f.services().change_settings([](Settings& s) {
    s.folders = {folder("/w/a", AskMode::every, {"ls"}), folder("/w/b"), folder("/w/a")};
  });
  const auto stored = read_file(f.data / "zoza.json");

  auto bad_word = set_folder_ask(*f.core, "/w/b", "Once");
  ASSERT_FALSE(bad_word);
  EXPECT_EQ(bad_word.error().text, "every, once or never");
  auto unknown = set_folder_ask(*f.core, "/w/c", "once");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text, "/w/c isn't an allowed folder");
  EXPECT_EQ(read_file(f.data / "zoza.json"), stored);  // refusals write nothing

  ASSERT_TRUE(set_folder_ask(*f.core, "/w/a", "always"));
  EXPECT_EQ(f.live().folders[0], folder("/w/a", AskMode::every));
  EXPECT_EQ(f.activity().back(),
            (nlohmann::json{{"kind", "folder"}, {"action", "changed"}, {"path", "/w/a"}, {"ask", "every"}}));

  ASSERT_TRUE(remove_allowed_folder(*f.core, "/w/a"));
  EXPECT_EQ(f.live().folders, std::vector<AllowedFolder>{folder("/w/b")});
  EXPECT_EQ(f.activity().back(),
            (nlohmann::json{{"kind", "folder"}, {"action", "removed"}, {"path", "/w/a"}, {"ask", ""}}));
  (void)f.box_told();

  const auto lines = f.activity().size();
  auto gone = remove_allowed_folder(*f.core, "/w/a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "/w/a isn't an allowed folder");
  EXPECT_TRUE(f.box_told());
  EXPECT_EQ(f.activity().size(), lines);
  EXPECT_EQ(f.saved(), f.live());

  EXPECT_EQ(ask_mode_of_word("ask_every_time"), AskMode::every);
  EXPECT_EQ(ask_mode_of_word("ask_once"), AskMode::once);
  EXPECT_EQ(ask_mode_of_word("never_ask"), AskMode::never);
  EXPECT_EQ(ask_mode_of_word(""), std::nullopt);
}

TEST(ScreenSettings, HandBackTimeIsKeptInRangeAndBumpsOnlyOnChange) {
  Fixture f;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> secs;
    std::optional<std::uint32_t> stored;
    const char* detail;
  };
  const Case cases[] = {
      {"raised to 5", 3, 5, "hand back to Yeb after 5 s without your input"},
      {"the same again", 5, 5, "hand back to Yeb after 5 s without your input"},
      {"lowered to 600", 1000, 600, "hand back to Yeb after 600 s without your input"},
      {"0 clears", 0, std::nullopt, "hand back to Yeb only when you press the button"},
      {"none clears", std::nullopt, std::nullopt, "hand back to Yeb only when you press the button"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before_ms = f.services().screen->auto_hand_back_ms();
    const auto bumps = f.services().screen->screen_changed().count();
    ASSERT_TRUE(set_screen_auto_hand_back(*f.core, c.secs));
    EXPECT_EQ(f.live().screen_auto_hand_back_secs, c.stored);
    const std::uint64_t ms = c.stored ? *c.stored * 1000ull : 0;
    EXPECT_EQ(f.services().screen->auto_hand_back_ms(), ms);
    EXPECT_EQ(f.services().screen->screen_changed().count(), bumps + (ms != before_ms ? 1 : 0));
    EXPECT_EQ(f.activity().back(),
              (nlohmann::json{{"kind", "screen"}, {"action", "setting"}, {"by", "computer"}, {"detail", c.detail}}));
  }

  ASSERT_TRUE(set_screen_ask(*f.core, false));
  EXPECT_FALSE(f.live().screen_ask);
  EXPECT_EQ(f.activity().back()["detail"], "don't ask before sessions");
  ASSERT_TRUE(set_screen_ask(*f.core, true));
  EXPECT_EQ(f.activity().back()["detail"], "ask before each session");
  EXPECT_EQ(f.saved(), f.live());
}

TEST(ScreenTier, OnIsRefusedWhereScreenControlCantWork) {
  Fixture f;
  f.desktop->set_unsupported("screen control needs an X11 session");
  auto got = set_screen_tier(*f.core, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "screen control needs an X11 session");
  EXPECT_FALSE(f.live().tiers.screen);
  EXPECT_FALSE(fs::exists(f.data / "zoza.json"));
  // Switching off never asks.
  EXPECT_TRUE(set_screen_tier(*f.core, false));
}

TEST(ScreenTier, StoppingEndsTheSessionAndSwitchesOffWhenOn) {
  Fixture f;
  f.start_session();
  ASSERT_TRUE(stop_screen_control(*f.core));
  EXPECT_EQ(f.end_reason(), "stopped by you");
  EXPECT_FALSE(fs::exists(f.data / "zoza.json"));  // already off: nothing else happens

  ASSERT_TRUE(set_screen_tier(*f.core, true));
  f.start_session();
  ASSERT_TRUE(stop_screen_control(*f.core));
  EXPECT_FALSE(f.live().tiers.screen);
  EXPECT_EQ(f.activity().back(), tier_event("screen", false));
}

TEST(Pause, PausesForWholeMinutesAndEndsTheSession) {
  Fixture f;
  f.clock.set(kNow);
  f.start_session();
  ASSERT_TRUE(pause_zoza(*f.core, 60));
  EXPECT_EQ(f.live().paused_until, kNow + 3'600'000);
  EXPECT_EQ(f.saved().paused_until, kNow + 3'600'000);
  EXPECT_EQ(f.end_reason(), "Marn paused");
  EXPECT_EQ(f.activity().back(), (nlohmann::json{{"kind", "paused"}, {"untilMs", kNow + 3'600'000}}));

  f.start_session();
  ASSERT_TRUE(pause_zoza(*f.core, std::nullopt));
  EXPECT_EQ(f.live().paused_until, std::nullopt);
  EXPECT_EQ(f.end_reason(), "");  // resuming ends nothing

  ASSERT_TRUE(pause_zoza(*f.core, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(f.live().paused_until, std::numeric_limits<std::uint64_t>::max());

  auto zero = pause_zoza(*f.core, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text, "the pause must be a whole number of minutes, at least 1");
}

TEST(Pause, MinutesFromTheWindow) {
  struct Case {
    const char* name;
    const char* json;
    std::optional<std::optional<std::uint64_t>> want;  // none: refused
  };
  const Case cases[] = {
      {"null resumes", "null", std::optional<std::uint64_t>()},
      {"sixty", "60", std::optional<std::uint64_t>(60)},
      {"a whole number written with a fraction", "60.0", std::optional<std::uint64_t>(60)},
      {"huge saturates", "1e30", std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())},
      // Each would give a pause that ends now or in the past, or a nonsense length.
      {"zero", "0", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"a fraction", "1.5", std::nullopt},
      {"below one", "0.5", std::nullopt},
      {"text", "\"60\"", std::nullopt},
      {"a bool", "true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json(c.json);
    ASSERT_TRUE(value);
    auto got = pause_minutes_from_json(*value);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, "the pause must be a whole number of minutes, at least 1");
    }
  }
}

TEST(BrowserTier, NeedsChromeOpensOnAndClosesOff) {
  Fixture f;
  auto none = block_on(f.rt, set_browser_tier(f.core, f.rt.blocking(), true), deadline(10s));
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_EQ(none->error().text,
            "Yeb's browser needs Google Chrome. Install it from https://www.google.com/chrome/, then turn this on "
            "again.");
  EXPECT_FALSE(f.live().tiers.browser);

  auto closed = block_on(f.rt, open_agent_browser(f.core), deadline(10s));
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().text, "turn on Yeb's browser first");

  f.browser->set_chrome(ChromeProgram{"/usr/bin/chromium", "Chromium"});
  f.browser->set_launch_error("no Chrome found");
  auto on = block_on(f.rt, set_browser_tier(f.core, f.rt.blocking(), true), deadline(10s));
  ASSERT_TRUE(on);
  ASSERT_FALSE(*on);
  EXPECT_EQ(on->error().text, "no Chrome found");
  EXPECT_TRUE(f.live().tiers.browser);  // a failed launch leaves the tier on
  EXPECT_EQ(f.browser->launches(), 1);
  EXPECT_EQ(f.activity().back(), tier_event("browser", true));

  f.browser->set_launch_error(std::nullopt);
  auto opened = block_on(f.rt, open_agent_browser(f.core), deadline(10s));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened);
  EXPECT_EQ(f.browser->launches(), 2);

  auto off = block_on(f.rt, set_browser_tier(f.core, f.rt.blocking(), false), deadline(10s));
  ASSERT_TRUE(off);
  EXPECT_TRUE(*off);
  EXPECT_EQ(f.browser->closes(), 1);
  EXPECT_FALSE(f.saved().tiers.browser);
}

TEST(ScreenPermissions, StoresTheVersionOnceBothAreGranted) {
  Fixture f;
  auto first = screen_permissions(*f.core);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (PermissionStatus{.applies = true, .screen_recording = true, .accessibility = true,
                                     .reset_by_update = false, .granted_on = std::nullopt}));
  auto second = screen_permissions(*f.core);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->granted_on, "0.4.1");

  struct Case {
    const char* name;
    DesktopPermissions answers;
    std::optional<std::string> stored;
    PermissionStatus want;
  };
  using P = PermissionState;
  const Case cases[] = {
      {"can't tell for both: doesn't apply", {P::cant_tell, P::cant_tell}, "0.3.0", {false, true, true, false, "0.3.0"}},
      {"missing after an update", {P::missing, P::granted}, "0.3.0", {true, false, true, true, "0.3.0"}},
      {"missing under this version", {P::granted, P::missing}, "0.4.1", {true, true, false, false, "0.4.1"}},
      {"missing, never granted", {P::missing, P::missing}, std::nullopt, {true, false, false, false, std::nullopt}},
      {"one can't tell counts as granted", {P::cant_tell, P::granted}, "0.3.0", {true, true, true, false, "0.3.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(f.core->change_file([&](ZozaFile& file) { file.screen_grants_version = c.stored; }));
    f.desktop->set_permissions(c.answers);
    auto got = screen_permissions(*f.core);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }

  EXPECT_EQ(write_declared(permission_status_json(PermissionStatus{true, false, true, true, "0.3.0"})),
            R"({"applies":true,"screenRecording":false,"accessibility":true,"resetByUpdate":true,"grantedOn":"0.3.0"})");
  EXPECT_EQ(write_declared(permission_status_json(PermissionStatus{})),
            R"({"applies":false,"screenRecording":true,"accessibility":true,"resetByUpdate":false,"grantedOn":null})");
}

// The headless program has no desktop backend: both answer with the unavailable reason.
TEST(ScreenPermissions, WithoutADesktopBackendAnswersUnavailable) {
  TempDir dir;
  auto opened = open_core(dir.path(), std::make_shared<FakeCredentialStore>(), "test",
                          CorePlatform{nullptr, std::make_shared<FakeBrowserManager>(dir.path())});
  ASSERT_TRUE(opened) << opened.error().full();
  auto& core = **opened;
  auto permissions = screen_permissions(core);
  ASSERT_FALSE(permissions);
  EXPECT_EQ(permissions.error().full(), "screen control isn't available");
  auto on = set_screen_tier(core, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().full(), "screen control isn't available");
  EXPECT_FALSE(core.services->settings_snapshot().tiers.screen);
  EXPECT_TRUE(set_screen_tier(core, false));
}

}  // namespace
}  // namespace marn
