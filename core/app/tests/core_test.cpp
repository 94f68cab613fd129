#include "core/app/core.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/base/async/runtime.hpp"
#include "core/base/utf8.hpp"
#include "core/screen/sessions.hpp"
#include "core/screen/fake_desktop.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "core/app/fake_credential_store.hpp"
#include "testing/settable_clock.hpp"
#include "testing/temp_dir.hpp"
#include "core/model/zoza_file_io.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

Result<std::shared_ptr<Core>> open_in(const std::filesystem::path& dir, std::string_view name = "Ada's laptop") {
  return open_core(dir, std::make_shared<FakeCredentialStore>(), name,
                   CorePlatform{std::make_shared<FakeDesktop>(), std::make_shared<FakeBrowserManager>(dir)});
}

TEST(Core, MissingFileGivesAnUnpairedCoreAndWritesNothing) {
  TempDir dir;
  auto core = open_in(dir.path());
  ASSERT_TRUE(core) << core.error().full();
  EXPECT_FALSE(current_pairing(**core));
  EXPECT_EQ(settings_snapshot(*(*core)->services), default_settings());
  EXPECT_EQ((*core)->os, "linux");
  EXPECT_EQ((*core)->app_version, "0.4.1");
  EXPECT_EQ((*core)->services->status.get(), ZozaStatus{});
  EXPECT_FALSE((*core)->services->oversight.can_ask());
  EXPECT_EQ((*core)->services->browser->profile_dir(), dir / "yeb-browser");
  EXPECT_EQ((*core)->services->screen->screens(), dir / "screens");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Core, TheServicesAndScreenControlKeepTheEnvironmentsLimits) {
  TempDir dir;
  CorePlatform platform{std::make_shared<FakeDesktop>(), std::make_shared<FakeBrowserManager>(dir.path())};
  // Every field unlike its real value, so a part left on the defaults shows.
  platform.environment.durations = scaled(Durations{}, 0.5);
  auto core = open_core(dir.path(), std::make_shared<FakeCredentialStore>(), "pc", platform);
  ASSERT_TRUE(core) << core.error().full();
  const Core& c = **core;
  for (std::size_t i = 0; i < kDurationFields.size(); ++i) {
    SCOPED_TRACE(i);
    const auto field = kDurationFields[i];
    const auto want = platform.environment.durations.*field;
    ASSERT_NE(want, Durations{}.*field);
    EXPECT_EQ(c.environment.durations.*field, want);
    EXPECT_EQ(c.services->durations.*field, want);
    EXPECT_EQ(c.services->screen->limits().*field, want);
  }
}

TEST(Core, TheLogScreenControlAndServicesReadTheEnvironmentsClock) {
  TempDir dir;
  const testing::SettableClock clock(1'700'000'000'000);
  CorePlatform platform{std::make_shared<FakeDesktop>(), std::make_shared<FakeBrowserManager>(dir.path())};
  platform.environment.clock = &clock;
  auto core = open_core(dir.path(), std::make_shared<FakeCredentialStore>(), "pc", platform);
  ASSERT_TRUE(core) << core.error().full();
  const Core& c = **core;
  EXPECT_EQ(c.environment.clock, &clock);
  EXPECT_EQ(&c.services->clock, &clock);
  EXPECT_EQ(&c.services->screen->clock(), &clock);
  record_activity(c.services->activity, activity::Unlinked{"computer"});
  EXPECT_EQ(read_file(dir / "activity.jsonl"),
            R"({"at":"2023-11-14T22:13:20.000Z","kind":"unlinked","by":"computer"})" "\n");
}

TEST(Core, BadFileFailsAndIsLeftAsItWas) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"spaces and line ends", "  \n \r\n"},
      {"cut short", R"({"settings": {"tiers": )"},
      {"a key twice", R"({"settings": {}, "settings": {}})"},
      {"text after the object", "{} {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "zoza.json", c.text);
    auto core = open_in(dir.path());
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().text, "parsing " + (dir / "zoza.json").string());
    EXPECT_EQ(read_file(dir / "zoza.json"), c.text);
    // Nothing else was created either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

TEST(Core, CutsTheDeviceNameToSixtyFourCharacters) {
  struct Case {
    const char* name;
    std::string device;
    std::string expected;
  };
  std::string accented;
  for (int i = 0; i < 70; ++i) accented += "é";
  const Case cases[] = {
      {"short", "Ada's laptop", "Ada's laptop"},
      {"seventy ASCII", std::string(70, 'a'), std::string(64, 'a')},
      {"multi-byte characters cut whole", accented, accented.substr(0, 128)},
      {"exactly sixty-four", std::string(64, 'b'), std::string(64, 'b')},
      // Made valid before the cut: the name is saved with the pairing, and a save of invalid
      // text would fail every time.
      {"invalid bytes", "Ada\xff's\xc3", "Ada\uFFFD's\uFFFD"},
      {"invalid bytes past the cut", std::string(63, 'c') + "\xff\xff", std::string(63, 'c') + "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto core = open_in(dir.path(), c.device);
    ASSERT_TRUE(core);
    EXPECT_EQ((*core)->device_name, c.expected);
    EXPECT_TRUE(utf8_valid((*core)->device_name));
    ZozaFile file;
    file.pairing = Pairing{"dev-1", "box", "wss://box.example/zoza", "https://box.example", 1, (*core)->device_name};
    auto saved = save_zoza_file(dir.path(), file);
    EXPECT_TRUE(saved.ok()) << saved.error().full();
  }
}

TEST(Core, HandBackTimeComesFromTheSettings) {
  struct Case {
    const char* name;
    const char* file;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {"absent", "{}", 0},
      {"zero means never", R"({"settings": {"screenAutoHandBackSecs": 0}})", 0},
      {"thirty seconds", R"({"settings": {"screenAutoHandBackSecs": 30}})", 30000},
      {"largest", R"({"settings": {"screenAutoHandBackSecs": 4294967295}})", 4294967295000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "zoza.json", c.file);
    auto core = open_in(dir.path());
    ASSERT_TRUE(core) << core.error().full();
    EXPECT_EQ((*core)->services->screen->auto_hand_back_ms(), c.ms);
  }
}

TEST(Core, SettingsChangesThroughServicesAreSaved) {
  // Stream tasks hold only Services; their changes reach zoza.json all the same.
  TempDir dir;
  auto core = open_in(dir.path());
  ASSERT_TRUE(core);
  std::shared_ptr<Services> services = (*core)->services;
  auto changed = services->change_settings([](Settings& s) { s.screen_ask = false; });
  EXPECT_TRUE(changed.saved);
  auto saved = load_zoza_file(dir.path());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->settings.screen_ask);
  EXPECT_EQ(saved->settings, services->settings_snapshot());
}

TEST(Core, ConcurrentSettingsChangesAreAllKept) {
  TempDir dir;
  auto core = open_in(dir.path());
  ASSERT_TRUE(core);
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto change = (*core)->services->change_settings([&](Settings& s) {
          s.folders.push_back(AllowedFolder{"/w/" + std::to_string(t) + "-" + std::to_string(i), AskMode::once, {}, false});
        });
        EXPECT_TRUE(change.saved);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto saved = load_zoza_file(dir.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->settings.folders.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(saved->settings, (*core)->services->settings_snapshot());
}

TEST(Core, FailedSaveKeepsTheChangeInMemoryAndTheOldBytesOnDisk) {
  TempDir dir;
  auto core = open_in(dir.path());
  ASSERT_TRUE(core);
  ASSERT_TRUE((*core)->change_file([](ZozaFile& f) { f.control_plane = "https://a.example"; }));
  const std::string before = read_file(dir / "zoza.json");
  std::filesystem::create_directory(dir / "zoza.json.tmp");  // in the way of the next save
  auto saved = (*core)->change_file([](ZozaFile& f) { f.control_plane = "https://b.example"; });
  EXPECT_FALSE(saved);
  EXPECT_EQ((*core)->read_file([](const ZozaFile& f) { return f.control_plane; }), "https://b.example");
  EXPECT_EQ(read_file(dir / "zoza.json"), before);
}

TEST(Core, PairingIsReadUnderTheZozaTaskLock) {
  TempDir dir;
  write_file(dir / "zoza.json",
             R"({"pairing": {"deviceId": "d", "boxName": "b", "endpoint": "wss://e", "apiBase": "https://a", "pairedAtMs": 5}})");
  auto core = open_in(dir.path());
  ASSERT_TRUE(core);
  // The one nesting the lock order allows: the zoza-task lock, then the state lock.
  auto box = (*core)->with_zoza_task([&](std::optional<ZozaTask>& task) {
    EXPECT_FALSE(task);
    return current_pairing(**core)->box_name;
  });
  EXPECT_EQ(box, "b");
}

TEST(Core, ASessionsInputWatchReachesScreenControlOnlyWhileItLives) {
  TempDir dir;
  auto desktop = std::make_shared<FakeDesktop>();
  auto core = open_core(dir.path(), std::make_shared<FakeCredentialStore>(), "pc",
                        CorePlatform{desktop, std::make_shared<FakeBrowserManager>(dir.path())});
  ASSERT_TRUE(core);
  std::weak_ptr<ScreenControl> screen = (*core)->services->screen;
  {
    Runtime rt;
    ASSERT_TRUE(block_on(rt, start_screen_session(screen.lock(), "yeb", false, rt.blocking()), deadline(10s)));
  }
  ASSERT_EQ(desktop->watches_running(), 1);
  desktop->person_input();
  EXPECT_TRUE(screen.lock()->with_state([](const ScreenState& s) { return s.person_has_control; }));

  core = Error("dropped");
  EXPECT_TRUE(screen.expired()) << "the watch's report must not keep screen control alive";
  desktop->person_input();  // does nothing, and nothing breaks
}

}  // namespace
}  // namespace marn
