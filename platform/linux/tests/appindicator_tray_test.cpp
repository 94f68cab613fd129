#include "platform/linux/appindicator_tray.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/linux/tests/sni_session.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SniSession;
using Kind = IndicatorEntry::Kind;
using namespace std::chrono_literals;

// A stand-in glyph: the tray writes whatever bytes it is given.
const std::vector<std::uint8_t> kGlyph = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a host must read for `entries`.
void expect_entries(const json& read, const std::vector<IndicatorEntry>& entries) {
  ASSERT_TRUE(read.contains("entries")) << read.dump();
  const json& got = read["entries"];
  ASSERT_EQ(got.size(), entries.size()) << got.dump();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i) + ": " + entries[i].id);
    const IndicatorEntry& want = entries[i];
    EXPECT_TRUE(got[i]["visible"].get<bool>());
    if (want.kind == Kind::separator) {
      EXPECT_EQ(got[i]["type"], "separator");
      continue;
    }
    EXPECT_EQ(got[i]["type"], "standard");
    EXPECT_EQ(got[i]["label"], want.text);
    EXPECT_EQ(got[i]["enabled"], want.enabled);
    if (want.kind == Kind::check) {
      EXPECT_EQ(got[i]["toggle-type"], "checkmark");
      EXPECT_EQ(got[i]["toggle-state"], want.checked ? 1 : 0);
    } else {
      EXPECT_EQ(got[i]["toggle-type"], "");
    }
  }
}

class AppIndicatorTrayTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = &SniSession::get(); }
  void TearDown() override { session_->stop_host(); }

  // Waits until the host has `n` items and reads the latest.
  json read_after(std::size_t n) {
    session_->pump_until([&] { return session_->ask("items")["items"].size() >= n; });
    session_->pump_for(50ms);
    return session_->ask("read");
  }

  SniSession* session_ = nullptr;
};

const std::vector<IndicatorEntry> kFirst = {
    {Kind::plain, "status", "Connected to Attic", false, false},
    {Kind::separator, "", "", true, false},
    {Kind::check, "on_switch", "A switch that is on", true, true},
    {Kind::check, "off_switch", "A switch that is off (greyed)", false, false},
    {Kind::plain, "stop", "Stop: cp my_file other_file", true, false},
    {Kind::separator, "", "", true, false},
    {Kind::plain, "quit", "Quit", true, false},
};

TEST_F(AppIndicatorTrayTest, HostReadsIdTitleGlyphAndMenu) {
  ASSERT_TRUE(session_->start_host());
  AppIndicatorTray tray("com.example.first", kGlyph);
  ASSERT_TRUE(tray.set(kFirst, "App: Connected to Attic").ok());

  const json read = read_after(1);
  EXPECT_EQ(read["id"], "com.example.first");
  EXPECT_EQ(read["title"], "App: Connected to Attic");
  EXPECT_EQ(read["status"], "Active");
  expect_entries(read, kFirst);

  // The glyph sits in the user's runtime folder, private to the person.
  const fs::path dir = fs::path(session_->runtime_dir()) / "com.example.first";
  EXPECT_EQ(read["themePath"], dir.string());
  const std::string icon = read["icon"];
  EXPECT_EQ(fs::path(icon).parent_path(), dir);
  EXPECT_EQ(file_bytes(icon), std::string(kGlyph.begin(), kGlyph.end()));
  EXPECT_EQ(mode_of(icon), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(AppIndicatorTrayTest, ReplacedMenusAndTitleReachTheHostWithoutClicks) {
  ASSERT_TRUE(session_->start_host());
  AppIndicatorTray tray("com.example.replace", kGlyph);
  std::vector<std::string> clicks;
  tray.on_click([&](const std::string& id) { clicks.push_back(id); });
  ASSERT_TRUE(tray.set(kFirst, "App: one").ok());
  expect_entries(read_after(1), kFirst);

  // Same shape: texts, ids, enabled and both check marks change in place.
  auto second = kFirst;
  second[0].text = "Paused: a_b__c";  // underscores survive a changed label too
  second[2].checked = false;
  second[3].checked = true;
  second[3].enabled = true;
  second[4] = {Kind::plain, "resume", "Resume", true, false};
  ASSERT_TRUE(tray.set(second, "App: Paused").ok());
  session_->pump_until([&] {
    auto r = session_->ask("read");
    return r["title"] == "App: Paused" && r["entries"][4]["label"] == "Resume";
  });
  json read = session_->ask("read");
  EXPECT_EQ(read["title"], "App: Paused");
  expect_entries(read, second);

  // Another shape: a new, shorter menu.
  const std::vector<IndicatorEntry> third = {
      {Kind::plain, "status", "Not linked", false, false},
      {Kind::separator, "", "", true, false},
      {Kind::plain, "open", "Link…", true, false},
  };
  ASSERT_TRUE(tray.set(third, "App: Not linked").ok());
  session_->pump_until([&] {
    auto r = session_->ask("read");
    return r["title"] == "App: Not linked" && r["entries"].size() == third.size();
  });
  read = session_->ask("read");
  EXPECT_EQ(read["title"], "App: Not linked");
  expect_entries(read, third);

  // Setting check marks while building or updating is never a click.
  EXPECT_FALSE(session_->pump_until([&] { return !clicks.empty(); }, 100ms));
  EXPECT_TRUE(clicks.empty()) << clicks.front();
}

TEST_F(AppIndicatorTrayTest, ClicksOnEnabledEntriesReachTheHandlerWithTheirIds) {
  ASSERT_TRUE(session_->start_host());
  AppIndicatorTray tray("com.example.click", kGlyph);
  std::vector<std::string> clicks;
  tray.on_click([&](const std::string& id) { clicks.push_back(id); });
  ASSERT_TRUE(tray.set(kFirst, "App").ok());
  read_after(1);

  struct Case {
    const char* name;
    int index;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a plain entry", 4, {"stop"}},
      {"a check entry", 2, {"on_switch"}},
      // Any process of the session can send clicks: greyed-out entries must do nothing.
      {"a disabled plain entry", 0, {}},
      {"a disabled check entry", 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clicks.clear();
    ASSERT_FALSE(session_->ask("click " + std::to_string(c.index)).contains("error"));
    if (c.want.empty()) {
      EXPECT_FALSE(session_->pump_until([&] { return !clicks.empty(); }, 200ms));
    } else {
      session_->pump_until([&] { return !clicks.empty(); });
    }
    EXPECT_EQ(clicks, c.want);
  }

  // After an update in place the entry answers with its new id.
  auto second = kFirst;
  second[4] = {Kind::plain, "resume", "Resume", true, false};
  ASSERT_TRUE(tray.set(second, "App").ok());
  clicks.clear();
  session_->ask("click 4");
  session_->pump_until([&] { return !clicks.empty(); });
  EXPECT_EQ(clicks, std::vector<std::string>{"resume"});
}

TEST_F(AppIndicatorTrayTest, TheHandlerMayReplaceTheMenuItWasClickedFrom) {
  ASSERT_TRUE(session_->start_host());
  AppIndicatorTray tray("com.example.rebuild", kGlyph);
  const std::vector<IndicatorEntry> after = {{Kind::plain, "status", "After", false, false}};
  int clicks = 0;
  tray.on_click([&](const std::string&) {
    ++clicks;
    ASSERT_TRUE(tray.set(after, "App: after").ok());
  });
  ASSERT_TRUE(tray.set(kFirst, "App").ok());
  read_after(1);
  session_->ask("click 2");
  ASSERT_TRUE(session_->pump_until([&] { return clicks == 1; }));
  session_->pump_until([&] { return session_->ask("read")["entries"].size() == after.size(); });
  expect_entries(session_->ask("read"), after);
}

TEST_F(AppIndicatorTrayTest, NoHostIsNoFailureAndTheItemShowsWhenOneComes) {
  AppIndicatorTray tray("com.example.nohost", kGlyph);
  ASSERT_TRUE(tray.set(kFirst, "App: waiting").ok());
  session_->pump_for(300ms);

  ASSERT_TRUE(session_->start_host());
  const json read = read_after(1);
  EXPECT_EQ(read["id"], "com.example.nohost");
  EXPECT_EQ(read["title"], "App: waiting");
  expect_entries(read, kFirst);
}

TEST(TrayGlyph, IsWrittenPrivatelyAndReplacedWhole) {
  testing::TempDir runtime;
  const std::string first(kGlyph.begin(), kGlyph.end());
  auto dir = write_tray_glyph(runtime.path(), "com.example.glyph", kGlyph);
  ASSERT_TRUE(dir.ok()) << dir.error().full();
  EXPECT_EQ(*dir, runtime.path() / "com.example.glyph");
  EXPECT_EQ(file_bytes(*dir / "tray.png"), first);
  EXPECT_EQ(mode_of(*dir / "tray.png"), 0600u);
  EXPECT_EQ(mode_of(*dir), 0700u);

  // A later start writes its own glyph over an older one.
  const std::vector<std::uint8_t> other = {9, 8, 7};
  ASSERT_TRUE(write_tray_glyph(runtime.path(), "com.example.glyph", other).ok());
  EXPECT_EQ(file_bytes(*dir / "tray.png"), "\x09\x08\x07");

  // A folder that was left open to others is made private again.
  fs::permissions(*dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(write_tray_glyph(runtime.path(), "com.example.glyph", kGlyph).ok());
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(TrayGlyph, AFailedWriteIsAnError) {
  testing::TempDir runtime;
  // A file where the folder should be: the folder can't be made.
  testing::write_file(runtime / "com.example.glyph", "x");
  auto dir = write_tray_glyph(runtime.path(), "com.example.glyph", kGlyph);
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().full().find("com.example.glyph"), std::string::npos) << dir.error().full();

  // A folder where the file should be: the rename over it fails.
  fs::create_directories(runtime / "com.example.dir" / "tray.png" / "inside");
  auto over = write_tray_glyph(runtime.path(), "com.example.dir", kGlyph);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().full().find("writing the tray icon to"), std::string::npos) << over.error().full();

  // A link where the folder should be: the glyph would land wherever it points.
  fs::create_directories(runtime / "elsewhere");
  fs::create_directory_symlink(runtime / "elsewhere", runtime / "com.example.link");
  auto linked = write_tray_glyph(runtime.path(), "com.example.link", kGlyph);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().full(), (runtime / "com.example.link").string() + " isn't a folder");
  EXPECT_FALSE(fs::exists(runtime / "elsewhere" / "tray.png"));
}

TEST_F(AppIndicatorTrayTest, AFailedGlyphWritePutsNothingUp) {
  // Runs in the session's runtime folder, which the tray writes to.
  testing::write_file(fs::path(session_->runtime_dir()) / "com.example.blocked", "x");
  ASSERT_TRUE(session_->start_host());
  AppIndicatorTray tray("com.example.blocked", kGlyph);
  EXPECT_FALSE(tray.set(kFirst, "App").ok());
  EXPECT_FALSE(session_->pump_until([&] { return !session_->ask("items")["items"].empty(); }, 200ms));
  EXPECT_TRUE(session_->ask("items")["items"].empty());
}

}  // namespace
}  // namespace marn
