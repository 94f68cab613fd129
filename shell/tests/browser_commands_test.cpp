// The settings window's commands for Yeb's browser and for adding a folder, over a real core with
// a fake browser and a fake desktop.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/commands.hpp"
#include "shell/tests/app_fixture.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::json;

class BrowserCommands : public testing::AppFixture {
 protected:
  fs::path profile() { return h.browser().profile_dir(); }
  void make_profile() {
    fs::create_directories(profile() / "Default" / "Cache");
    std::ofstream(profile() / "Default" / "Cookies") << "cookies";
    std::ofstream(h.dir() / "outside") << "not the profile's";
    // A link inside the profile is removed as a link: its target stays.
    fs::create_symlink(h.dir() / "outside", profile() / "Default" / "link");
    fs::create_directory_symlink(h.dir(), profile() / "Default" / "folder-link");
  }
  void browser_on() {
    (void)h.services().change_settings([](Settings& s) { s.tiers.browser = true; });
  }
  std::string answer(Result<Json> got) { return got.ok() ? got->dump() : got.error().full(); }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& line : h.activity()) out.push_back(line["kind"]);
    return out;
  }
};

TEST_F(BrowserCommands, ForgetSwitchesOffClosesThenDeletes) {
  make_profile();
  browser_on();
  const auto started = SteadyClock::now();
  EXPECT_EQ(answer(run(command_forget_browser(app, state_ptr()))), "null");
  EXPECT_GE(SteadyClock::now() - started, h.core().environment.durations.forget_browser_wait);
  EXPECT_FALSE(fs::exists(profile()));
  EXPECT_TRUE(fs::exists(h.dir() / "outside"));
  EXPECT_TRUE(fs::exists(h.dir() / "zoza.json"));
  EXPECT_FALSE(h.services().settings_snapshot().tiers.browser);
  EXPECT_GE(h.browser().closes(), 1);
  auto lines = h.activity();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "tier_changed");
  EXPECT_EQ(lines[1]["kind"], "browser");
  EXPECT_EQ(lines[1]["action"], "forgotten");
  EXPECT_EQ(lines[1]["detail"], "Yeb's browser profile deleted");
  EXPECT_EQ(desktop.emitted("changed").size(), 1u);
}

TEST_F(BrowserCommands, ForgetWithTheBrowserOffOrNoProfileStillClosesAndRecords) {
  for (bool with_profile : {true, false}) {
    SCOPED_TRACE(with_profile ? "a profile" : "no profile");
    if (with_profile) make_profile();
    const int closes = h.browser().closes();
    EXPECT_EQ(answer(run(command_forget_browser(app, state_ptr()))), "null");
    EXPECT_EQ(h.browser().closes(), closes + 1);
    EXPECT_FALSE(fs::exists(profile()));
    EXPECT_EQ(kinds().back(), "browser");
  }
  EXPECT_EQ(kinds(), (std::vector<std::string>{"browser", "browser"})) << "no tier change while it was off";
}

TEST_F(BrowserCommands, ForgetWhoseSaveFailsSwitchesOffButDeletesNothing) {
  make_profile();
  browser_on();
  fs::create_directories(h.dir() / "zoza.json.tmp");
  const std::string got = answer(run(command_forget_browser(app, state_ptr())));
  EXPECT_NE(got, "null");
  EXPECT_FALSE(h.services().settings_snapshot().tiers.browser) << "taking away stands";
  EXPECT_EQ(h.browser().closes(), 1);
  EXPECT_TRUE(fs::exists(profile() / "Default" / "Cookies"));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"tier_changed"}));
  EXPECT_EQ(desktop.emitted("changed").size(), 1u);
}

TEST_F(BrowserCommands, ForgetWhoseDeletionFailsNamesTheFolder) {
  make_profile();
  browser_on();
  // Even root can't remove an immutable file.
  const std::string locked = (profile() / "Default" / "Cookies").string();
  if (std::system(("chattr +i '" + locked + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no chattr here";
  struct Unlock {
    std::string path;
    ~Unlock() { (void)std::system(("chattr -i '" + path + "'").c_str()); }
  } unlock{locked};
  const std::string got = answer(run(command_forget_browser(app, state_ptr())));
  EXPECT_EQ(got.rfind("deleting " + profile().string() + ": ", 0), 0u) << got;
  EXPECT_FALSE(h.services().settings_snapshot().tiers.browser);
  EXPECT_TRUE(fs::exists(locked));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"tier_changed"})) << "nothing forgotten";
  EXPECT_EQ(desktop.emitted("changed").size(), 1u);
}

TEST_F(BrowserCommands, SetBrowserRefreshesWhateverItGave) {
  EXPECT_EQ(answer(run(command_set_browser(app, state_ptr(), true))),
            "Yeb's browser needs Google Chrome. Install it from https://www.google.com/chrome/, then turn this on again.");
  EXPECT_FALSE(h.services().settings_snapshot().tiers.browser);
  EXPECT_EQ(desktop.emitted("changed").size(), 1u);
  h.browser().set_chrome(ChromeProgram{"/usr/bin/chromium", "Chromium"});
  EXPECT_EQ(answer(run(command_set_browser(app, state_ptr(), true))), "null");
  EXPECT_EQ(h.browser().launches(), 1);
  EXPECT_EQ(answer(run(command_set_browser(app, state_ptr(), false))), "null");
  EXPECT_EQ(h.browser().closes(), 1);
  EXPECT_EQ(desktop.emitted("changed").size(), 3u);
}

TEST_F(BrowserCommands, OpenBrowserNeedsItsSwitchAndNeverRefreshes) {
  EXPECT_EQ(answer(run(command_open_browser(app, state_ptr()))), "turn on Yeb's browser first");
  browser_on();
  EXPECT_EQ(answer(run(command_open_browser(app, state_ptr()))), "null");
  EXPECT_EQ(h.browser().launches(), 1);
  EXPECT_TRUE(desktop.emitted("changed").empty());
}

TEST_F(BrowserCommands, AddFolderTakesWhatThePersonPicks) {
  testing::TempDir work;
  fs::create_directories(work / "project");
  desktop.set_pick_answer((work / "project").string());
  EXPECT_EQ(answer(run(command_add_folder(app, state_ptr()))), "null");
  EXPECT_EQ(desktop.pick_titles(), std::vector<std::string>{"Choose a folder Yeb may work in"});
  auto folders = h.services().settings_snapshot().folders;
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].path, fs::canonical(work / "project").string());
  EXPECT_EQ(desktop.emitted("changed").size(), 1u);
}

TEST_F(BrowserCommands, AddFolderCancelledOrRefused) {
  desktop.set_pick_answer(std::nullopt);
  EXPECT_EQ(answer(run(command_add_folder(app, state_ptr()))), "null");
  EXPECT_TRUE(desktop.emitted("changed").empty()) << "nothing picked, nothing to refresh";

  desktop.set_pick_answer("/");
  EXPECT_EQ(answer(run(command_add_folder(app, state_ptr()))), "a whole drive is too much; pick a project folder");
  EXPECT_EQ(desktop.emitted("changed").size(), 1u) << "a refusal still refreshes";
  if (const char* home = std::getenv("HOME"); home != nullptr && fs::is_directory(home)) {
    desktop.set_pick_answer(home);
    EXPECT_EQ(answer(run(command_add_folder(app, state_ptr()))),
              "your whole home folder is too much; pick a project folder inside it");
  }
  EXPECT_TRUE(h.services().settings_snapshot().folders.empty());
}

TEST_F(BrowserCommands, AddFolderWithoutAMainThreadFails) {
  desktop.close_loop();
  EXPECT_EQ(answer(run(command_add_folder(app, state_ptr()))), "choosing a folder: the app is shutting down");
  EXPECT_TRUE(desktop.emitted("changed").empty());
  EXPECT_TRUE(desktop.pick_titles().empty());
}

}  // namespace
}  // namespace marn
