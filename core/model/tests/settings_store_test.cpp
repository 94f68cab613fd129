#include "core/model/settings_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/base/async/async.hpp"
#include "core/model/zoza_file_io.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A store whose effects only record the settings they were given.
class RecordingStore : public SettingsStore {
 public:
  using SettingsStore::SettingsStore;
  std::vector<Settings> effects;

 protected:
  void apply_settings_effects(const Settings& settings) override { effects.push_back(settings); }
};

struct StoreFixture {
  Runtime rt;
  TempDir dir;
  std::shared_ptr<ZozaStore> file = std::make_shared<ZozaStore>(dir.path(), ZozaFile{});
  RecordingStore store{Settings{}, file};

  // Puts a folder where the save's temporary file goes, so every save fails.
  void break_saves() { std::filesystem::create_directory(dir / "zoza.json.tmp"); }
  Settings on_disk() const {
    auto loaded = load_zoza_file(dir.path());
    EXPECT_TRUE(loaded) << loaded.error().full();
    return loaded ? loaded->settings : Settings{};
  }
  // Takes the notification's permit if the box would be told now.
  bool notified() {
    auto got = block_on(rt, next_of(store.settings_changed, deadline(0ms)), deadline(5s));
    return got && got->has_value();
  }
};

TEST(ZozaStore, AnOlderSettingsCopyNeverOverwritesANewerOne) {
  TempDir dir;
  ZozaStore store(dir.path(), ZozaFile{});
  Settings older;
  older.tiers.commands = true;
  Settings newer = older;
  newer.tiers.screen = true;
  // The second change's save lands first, then the first one's.
  ASSERT_TRUE(store.save_settings(SettingsChange{newer, 2}));
  ASSERT_TRUE(store.save_settings(SettingsChange{older, 1}));
  auto saved = load_zoza_file(dir.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->settings, newer);
}

TEST(SettingsStore, AChangeIsSavedAppliedAndAnnounced) {
  StoreFixture f;
  auto outcome = f.store.change_settings([](Settings& s) { s.tiers.commands = true; });
  EXPECT_TRUE(outcome.stands);
  EXPECT_TRUE(outcome.saved);
  EXPECT_TRUE(f.on_disk().tiers.commands);
  ASSERT_EQ(f.store.effects.size(), 1u);
  EXPECT_TRUE(f.store.effects[0].tiers.commands);
  EXPECT_TRUE(f.notified());
}

TEST(SettingsStore, AFailedSaveUndoesAGrantAndKeepsATakingAway) {
  struct Case {
    const char* name;
    bool grants;  // the undo says the change granted something
    bool stands;
  };
  const Case cases[] = {
      // Undone, yet announced: work accepted while the grant was live has to look again.
      {"a grant is undone", true, false},
      // Taking away must take effect even with a full disk.
      {"a change that granted nothing after all stands", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    f.break_saves();
    auto outcome = f.store.change_settings(SettingsEdit(
        [](Settings& s) { s.tiers.home_internet = true; },
        [&](Settings& s) {
          if (!c.grants) return false;
          s.tiers.home_internet = false;
          return true;
        }));
    EXPECT_FALSE(outcome.saved);
    EXPECT_EQ(outcome.stands, c.stands);
    EXPECT_EQ(f.store.settings_snapshot().tiers.home_internet, c.stands);
    EXPECT_EQ(f.store.effects.size(), c.stands ? 1u : 0u);
    EXPECT_TRUE(f.notified());
  }
}

TEST(SettingsStore, WhatTheBoxCantSeeIsSavedQuietly) {
  StoreFixture f;
  auto outcome = f.store.change_settings(SettingsEdit(
      [](Settings& s) { s.folders = {AllowedFolder{"/w/a", AskMode::once, {"make"}, false}}; }, nullptr, false));
  EXPECT_TRUE(outcome.saved);
  EXPECT_EQ(f.on_disk().folders.size(), 1u);
  EXPECT_TRUE(f.store.effects.empty());
  EXPECT_FALSE(f.notified());
}

TEST(SettingsStore, EffectsSeeTheNewestSettings) {
  // A change applies the live copy as it stands, so effects never go back to an older state.
  StoreFixture f;
  (void)f.store.change_settings([](Settings& s) { s.screen_ask = false; });
  (void)f.store.change_settings([](Settings& s) { s.tiers.screen = true; });
  ASSERT_EQ(f.store.effects.size(), 2u);
  EXPECT_FALSE(f.store.effects[1].screen_ask);
  EXPECT_TRUE(f.store.effects[1].tiers.screen);
  EXPECT_EQ(f.on_disk(), f.store.settings_snapshot());
}

}  // namespace
}  // namespace marn
