#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/activity_reader.hpp"
#include "shell/commands.hpp"
#include "shell/tests/shell_fixture.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using testing::allowed;
using testing::ShellFixture;
using testing::test_pairing;
using testing::write_file;

const AppState& state(ShellFixture& f) { return *f.app.try_app_state(); }

std::string text_of(const Result<Json>& r) { return r ? std::string("ok") : r.error().full(); }

// ---- activity ---------------------------------------------------------------------------

std::vector<int> entry_numbers(const Json& entries) {
  std::vector<int> out;
  for (const auto& e : entries) out.push_back(e.at("n").get<int>());
  return out;
}

TEST(ActivityCommand, ReadsTheNewestLinesFirstAndSkipsWhatDoesNotParse) {
  struct Case {
    const char* name;
    std::string text;  // activity.jsonl; empty: no file at all
    std::optional<std::uint64_t> n;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"line feeds", "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n", std::nullopt, {3, 2, 1}},
      {"CRLF line ends", "{\"n\":1}\r\n{\"n\":2}\r\n", std::nullopt, {2, 1}},
      {"no final line feed", "{\"n\":1}\n{\"n\":2}", std::nullopt, {2, 1}},
      // The bad line still counts as one of the n: two good ones remain.
      {"a bad last line with n 3", "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n{\"n\":", 3, {4, 3}},
      {"n 0", "{\"n\":1}\n", 0, {}},
      {"fewer lines than n", "{\"n\":1}\n", 5, {1}},
      {"no file", "", std::nullopt, {}},
      // One torn write of bytes that aren't UTF-8 must not blank the view.
      {"a line that isn't UTF-8", "{\"n\":1}\n{\"n\":2,\"s\":\"\xff\xfe\"}\n{\"n\":3}\n", std::nullopt, {3, 1}},
      {"blank lines and non-objects", "{\"n\":1}\n\n[1]\n7\n{\"n\":2}\n", std::nullopt, {2, 1}},
      {"the last line only", "{\"n\":1}\n{\"n\":2}\n", 1, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    if (!c.text.empty()) write_file(f.data / "activity.jsonl", c.text);
    auto got = command_activity(f.app, state(f), c.n);
    ASSERT_TRUE(got);
    EXPECT_EQ(entry_numbers(*got), c.expected);
    EXPECT_EQ(f.changed_events(), 0u);  // reading changes nothing
  }
}

TEST(ActivityCommand, NeverReadsTheRotatedLogAndKeepsEntriesWhole) {
  ShellFixture f;
  write_file(f.data / "activity.jsonl.1", "{\"n\":1}\n");
  EXPECT_EQ(*command_activity(f.app, state(f), std::nullopt), Json::array());
  write_file(f.data / "activity.jsonl", R"({"at":"2026-01-31T09:05:07.042Z","kind":"paused","untilMs":null})" "\n");
  EXPECT_EQ(*command_activity(f.app, state(f), std::nullopt),
            Json::parse(R"([{"at":"2026-01-31T09:05:07.042Z","kind":"paused","untilMs":null}])"));
}

TEST(ActivityCommand, WithoutNGivesTheNewestHundred) {
  ShellFixture f;
  std::string text;
  for (int i = 0; i < 150; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  write_file(f.data / "activity.jsonl", text);
  auto got = entry_numbers(*command_activity(f.app, state(f), std::nullopt));
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), 149);
  EXPECT_EQ(got.back(), 50);
}

// The reader goes backwards through the file in blocks; whatever the sizes, it must answer what
// splitting the whole file would.
TEST(ActivityCommand, LongLogsGiveWhatReadingTheWholeFileGives) {
  testing::TempDir dir;
  std::string text;
  std::vector<int> all;
  for (int i = 0; text.size() < 300 * 1024; ++i) {
    text += "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(static_cast<std::size_t>(i * 37 % 900), 'x') + "\"}";
    text += i % 5 == 0 ? "\r\n" : "\n";
    all.push_back(i);
  }
  for (bool final_feed : {true, false}) {
    auto body = final_feed ? text : text.substr(0, text.size() - 1);
    write_file(dir / "activity.jsonl", body);
    for (std::uint64_t n : {1ull, 2ull, 100ull, 250ull, 1000ull, 100000ull}) {
      SCOPED_TRACE(std::to_string(n) + (final_feed ? " with a final line feed" : " without"));
      std::vector<int> expected(all.rbegin(), all.rbegin() + std::min<std::size_t>(n, all.size()));
      EXPECT_EQ(entry_numbers(read_activity(dir / "activity.jsonl", n)), expected);
    }
  }
}

// ---- screen_image -----------------------------------------------------------------------

TEST(ScreenImageCommand, OnlyPlainNamesOfTheScreenshotFolderAreRead) {
  ShellFixture f;
  const auto screens = f.services().screen->screens();
  fs::create_directories(screens);
  write_file(screens / "abcd.png", "PNG!");
  write_file(screens / "shot.jpg", std::string("\xff\xd8\xff", 3));
  write_file(screens / "a.PNG", "x");
  write_file(f.data / "x.png", "outside");
  fs::create_directories(screens / "x");
  write_file(screens / "x" / "y.png", "nested");
  fs::create_symlink(f.data / "x.png", screens / "link.png");
  fs::create_directories(screens / "dir.png");
  ASSERT_EQ(::mkfifo((screens / "fifo.png").c_str(), 0600), 0);

  const std::string gone = "that screenshot is gone (they're kept for 24 hours)";
  struct Case {
    const char* name;
    std::string file;
    std::string answer;
  };
  const Case cases[] = {
      {"exactly four bytes", "abcd.png", "data:image/png;base64,UE5HIQ=="},
      {"a JPEG", "shot.jpg", "data:image/jpeg;base64,/9j/"},
      {"upper-case extension", "a.PNG", gone},       // the rule is exact, though the file exists
      {"climbs out", "../x.png", gone},              // outside the folder
      {"a sub-folder", "x/y.png", gone},             // only the folder's own files
      {"a back slash", "x\\y.png", gone},
      {"a NUL cuts the name", std::string("abcd.png\0.txt", 13), gone},  // the kernel would read "abcd.png"
      {"too short", ".png", gone},
      {"empty", "", gone},
      {"another type", "abcd.gif", gone},
      {"missing", "none.png", gone},
      {"a symbolic link", "link.png", gone},  // could point anywhere
      {"a folder", "dir.png", gone},
      {"a FIFO", "fifo.png", gone},  // must not hang the main thread
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = command_screen_image(f.app, state(f), c.file);
    EXPECT_EQ(got ? got->get<std::string>() : got.error().full(), c.answer);
  }
  EXPECT_EQ(f.changed_events(), 0u);
}

// ---- the settings-change commands -------------------------------------------------------

TEST(HandBackCommand, KeepsTheTimeWithinItsBoundsAndRecordsIt) {
  struct Case {
    std::optional<std::uint32_t> secs;
    std::optional<std::uint32_t> stored;
    const char* detail;
  };
  const Case cases[] = {
      {0, std::nullopt, "hand back to Yeb only when you press the button"},
      {std::nullopt, std::nullopt, "hand back to Yeb only when you press the button"},
      {3, 5, "hand back to Yeb after 5 s without your input"},
      {5, 5, "hand back to Yeb after 5 s without your input"},
      {600, 600, "hand back to Yeb after 600 s without your input"},
      {1000, 600, "hand back to Yeb after 600 s without your input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs ? std::to_string(*c.secs) : "none");
    ShellFixture f;
    ASSERT_TRUE(command_set_screen_auto_hand_back(f.app, state(f), c.secs));
    EXPECT_EQ(f.saved().settings.screen_auto_hand_back_secs, c.stored);
    EXPECT_EQ(f.services().screen->auto_hand_back_ms(), c.stored.value_or(0) * 1000ull);
    auto expected = nlohmann::json{{"kind", "screen"}, {"action", "setting"}, {"by", "computer"}, {"detail", c.detail}};
    EXPECT_EQ(f.activity(), std::vector<nlohmann::json>{expected});
    EXPECT_EQ(f.changed_events(), 1u);
  }
}

TEST(FolderAskCommand, TakesTheWindowsWordsExactly) {
  ZozaFile file;
  file.settings.folders = {allowed("/w/a", AskMode::every, {"git", "npm"})};
  {
    SCOPED_TRACE("\"Once\" is no word of ours");
    ShellFixture f(file);
    EXPECT_EQ(text_of(command_set_folder_ask(f.app, state(f), "/w/a", "Once")), "every, once or never");
    EXPECT_EQ(f.live().folders, file.settings.folders);
    EXPECT_EQ(f.changed_events(), 0u);  // nothing changed, nothing to show
  }
  {
    SCOPED_TRACE("\"always\" is every, and forgets the remembered programs even when unchanged");
    ShellFixture f(file);
    ASSERT_TRUE(command_set_folder_ask(f.app, state(f), "/w/a", "always"));
    EXPECT_EQ(f.saved().settings.folders, std::vector<AllowedFolder>{allowed("/w/a", AskMode::every)});
    EXPECT_EQ(f.activity(), std::vector<nlohmann::json>{nlohmann::json({{"kind", "folder"}, {"action", "changed"}, {"path", "/w/a"}, {"ask", "every"}})});
    EXPECT_EQ(f.changed_events(), 1u);
  }
  {
    SCOPED_TRACE("an unknown folder");
    ShellFixture f(file);
    EXPECT_EQ(text_of(command_set_folder_ask(f.app, state(f), "/w/b", "never")), "/w/b isn't an allowed folder");
    EXPECT_EQ(f.changed_events(), 1u);
  }
}

TEST(RemoveFolderCommand, RemovesEveryEntryOfThePathAndRefusesAnUnknownOneAfterSaving) {
  ZozaFile file;
  file.settings.folders = {allowed("/w/a"), allowed("/w/b"), allowed("/w/a", AskMode::never)};
  {
    SCOPED_TRACE("listed twice");
    ShellFixture f(file);
    ASSERT_TRUE(command_remove_folder(f.app, state(f), "/w/a"));
    EXPECT_EQ(f.saved().settings.folders, std::vector<AllowedFolder>{allowed("/w/b")});
    EXPECT_EQ(f.activity(), std::vector<nlohmann::json>{nlohmann::json({{"kind", "folder"}, {"action", "removed"}, {"path", "/w/a"}, {"ask", ""}})});
    EXPECT_EQ(f.changed_events(), 1u);
  }
  {
    SCOPED_TRACE("unknown");
    ShellFixture f(file);
    fs::remove(f.data / "zoza.json");
    auto told = f.services().settings_changed;
    EXPECT_EQ(text_of(command_remove_folder(f.app, state(f), "/w/c")), "/w/c isn't an allowed folder");
    EXPECT_TRUE(fs::exists(f.data / "zoza.json"));  // saved all the same
    EXPECT_EQ(f.saved().settings.folders, file.settings.folders);
    EXPECT_TRUE(block_on(f.rt, next_of(told, deadline(std::chrono::seconds(0))), deadline(std::chrono::seconds(5))).value());
    EXPECT_FALSE(fs::exists(f.data / "activity.jsonl"));
    EXPECT_EQ(f.changed_events(), 1u);
  }
}

// ---- the control plane ------------------------------------------------------------------

TEST(ControlPlaneCommands, OnlyListedPlanesAreStoredAndNeverWhileLinked) {
  ShellFixture f;
  auto planes = command_control_planes(f.app);
  ASSERT_TRUE(planes);
  ASSERT_EQ(planes->size(), 2u);
  EXPECT_EQ((*planes)[0], Json({{"label", "Vantrel"}, {"url", "https://app.vantrel.com"}}));
  EXPECT_EQ((*planes)[1]["label"], "Staging (testers)");
  const std::string staging = (*planes)[1]["url"];
  EXPECT_EQ(staging.rfind("https://", 0), 0u);

  EXPECT_EQ(text_of(command_set_control_plane(f.app, state(f), "https://app.vantrel.com/")),
            "https://app.vantrel.com/ isn't a Vantrel control plane");  // no trimming
  EXPECT_EQ(text_of(command_set_control_plane(f.app, state(f), "https://evil.example")),
            "https://evil.example isn't a Vantrel control plane");
  EXPECT_EQ(f.changed_events(), 0u);

  ASSERT_TRUE(command_set_control_plane(f.app, state(f), staging));
  EXPECT_EQ(f.saved().control_plane, staging);
  EXPECT_EQ((*command_get_state(f.app, state(f)))["controlPlane"], staging);
  ASSERT_TRUE(command_set_control_plane(f.app, state(f), "https://app.vantrel.com"));
  EXPECT_EQ(f.saved().control_plane, std::nullopt);  // the built-in one is stored as none
  EXPECT_EQ(f.changed_events(), 2u);
  EXPECT_FALSE(fs::exists(f.data / "activity.jsonl"));

  ASSERT_TRUE(f.core->change_file([](ZozaFile& file) { file.pairing = test_pairing(); }));
  EXPECT_EQ(text_of(command_set_control_plane(f.app, state(f), staging)),
            "unlink this computer before switching control planes");
  EXPECT_EQ(f.saved().control_plane, std::nullopt);
}

TEST(ControlPlaneCommands, AFailedSaveLeavesThePlaneAsItWas) {
  ShellFixture f;
  // zoza.json can't be written while its temporary name is taken by a folder that isn't empty.
  fs::create_directories(f.data / "zoza.json.tmp" / "keep");
  const std::string staging = (*command_control_planes(f.app))[1]["url"];
  EXPECT_FALSE(command_set_control_plane(f.app, state(f), staging));
  EXPECT_EQ(f.core->read_file([](const ZozaFile& file) { return file.control_plane; }), std::nullopt);
}

TEST(OpenVantrelCommand, OpensTheZozaPageOfTheControlPlane) {
  ZozaFile file;
  file.control_plane = "https://staging.example/base//";
  ShellFixture f(file);
  ASSERT_TRUE(command_open_vantrel(f.app, state(f)));
  EXPECT_EQ(f.desktop.opened_urls(), std::vector<std::string>{"https://staging.example/base/zoza"});
  f.desktop.set_open_url_answer(Error("no browser to open it with"));
  EXPECT_EQ(text_of(command_open_vantrel(f.app, state(f))), "no browser to open it with");
}

TEST(PrivacyPaneCommand, ChecksItsWordAndThenRefuses) {
  ShellFixture f;
  EXPECT_EQ(text_of(command_open_privacy_pane(f.app, "screen")), "this computer has no privacy settings for screen control");
  EXPECT_EQ(text_of(command_open_privacy_pane(f.app, "accessibility")),
            "this computer has no privacy settings for screen control");
  EXPECT_EQ(text_of(command_open_privacy_pane(f.app, "Screen")), "screen or accessibility");
  EXPECT_TRUE(f.desktop.opened_urls().empty());
}

// ---- questions and screen control -------------------------------------------------------

TEST(AnswerApprovalCommand, AnswersTheQuestionWithTheIdAndLeavesTheOthersInOrder) {
  ShellFixture f;
  auto& oversight = f.services().oversight;
  auto [first, first_answer] = oversight.post_approval(PendingApproval{"run", "first", "", "yeb", {}, {}, 0, 0}, 1);
  auto [second, second_answer] = oversight.post_approval(PendingApproval{"run", "second", "", "yeb", {}, {}, 0, 0}, 2);
  auto bumps = oversight.approvals_changed().count();

  auto got = command_answer_approval(f.app, state(f), second, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, true);
  EXPECT_EQ(second_answer.try_recv(), true);
  EXPECT_EQ(first_answer.try_recv(), std::nullopt);
  auto left = oversight.approval_views();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, first);
  EXPECT_EQ(oversight.approvals_changed().count(), bumps + 1);
  EXPECT_EQ(f.changed_events(), 1u);

  got = command_answer_approval(f.app, state(f), 999, true);
  EXPECT_EQ(*got, false);
  EXPECT_EQ(oversight.approvals_changed().count(), bumps + 2);  // bumped all the same
  EXPECT_EQ(f.changed_events(), 2u);
  EXPECT_EQ(oversight.approval_views().size(), 1u);
  EXPECT_EQ(first_answer.try_recv(), std::nullopt);
}

TEST(ScreenCommands, ResumeWithoutTakeOverAnswersFalseAndRecordsNothing) {
  ShellFixture f;
  f.services().screen->with_state([](ScreenState& s) { s.session = ScreenSession{"yeb", 1, 1}; });
  auto got = command_resume_screen(f.app, state(f));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, false);
  EXPECT_FALSE(fs::exists(f.data / "activity.jsonl"));
  EXPECT_EQ(f.changed_events(), 1u);

  f.services().screen->with_state([](ScreenState& s) { s.person_has_control = true; });
  EXPECT_EQ(*command_resume_screen(f.app, state(f)), true);
  auto entries = f.activity();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["action"], "resumed");
  EXPECT_EQ(entries[0]["detail"], "you handed control back");
}

TEST(ScreenCommands, StopEndsTheSessionAndSwitchesOff) {
  ZozaFile file;
  file.settings.tiers.screen = true;
  ShellFixture f(file);
  f.services().screen->with_state([](ScreenState& s) { s.session = ScreenSession{"yeb", 1, 1}; });
  ASSERT_TRUE(command_stop_screen(f.app, state(f)));
  EXPECT_FALSE(f.saved().settings.tiers.screen);
  EXPECT_EQ(f.services().screen->with_state([](ScreenState& s) { return s.end_reason; }), "stopped by you");
  EXPECT_EQ(f.changed_events(), 1u);
}

// Which commands refresh after a failure: "always" ones do once their arguments were taken.
TEST(SettingsCommands, RefreshAfterFailureOnlyWhereTheChangeMayHaveLanded) {
  ShellFixture f;
  f.backend->set_unsupported("no X11 here");
  EXPECT_EQ(text_of(command_set_screen(f.app, state(f), true)), "no X11 here");
  EXPECT_EQ(f.changed_events(), 1u);
  EXPECT_EQ(text_of(command_pause(f.app, state(f), 0)), "the pause must be a whole number of minutes, at least 1");
  EXPECT_EQ(f.changed_events(), 1u);
  fs::create_directories(f.data / "zoza.json.tmp" / "keep");  // every save fails from here
  EXPECT_FALSE(command_set_home_internet(f.app, state(f), true));
  EXPECT_EQ(f.changed_events(), 1u);
  EXPECT_FALSE(command_set_commands(f.app, state(f), false));
  EXPECT_EQ(f.changed_events(), 2u);
  EXPECT_TRUE(command_request_screen_permissions(f.app, state(f)));
  EXPECT_EQ(f.changed_events(), 3u);
}

TEST(SettingsCommands, TiersPauseAndStopCommandsChangeTheCore) {
  ShellFixture f;
  f.fix_clock();
  ASSERT_TRUE(command_set_commands(f.app, state(f), true));
  auto reg = f.services().oversight.register_command(RunningCommand{"make", "/", "yeb", 0, 1});
  auto [id, answer] = f.services().oversight.post_approval(PendingApproval{"run", "q", "", "yeb", {}, {}, 0, 0}, 1);
  ASSERT_TRUE(command_stop_commands(f.app, state(f)));
  EXPECT_TRUE(reg.stop.stopped());
  EXPECT_EQ(answer.try_recv(), false);
  EXPECT_FALSE(f.saved().settings.tiers.commands);

  ASSERT_TRUE(command_set_home_internet(f.app, state(f), false));
  EXPECT_FALSE(f.saved().settings.tiers.home_internet);
  ASSERT_TRUE(command_pause(f.app, state(f), 15));
  EXPECT_EQ(f.saved().settings.paused_until, testing::kFixedNow + 15 * 60'000);
  EXPECT_EQ((*command_get_state(f.app, state(f)))["pausedUntil"], testing::kFixedNow + 15 * 60'000);
  ASSERT_TRUE(command_pause(f.app, state(f), std::nullopt));
  EXPECT_EQ(f.saved().settings.paused_until, std::nullopt);
  EXPECT_EQ(f.changed_events(), 5u);
}

}  // namespace
}  // namespace marn
