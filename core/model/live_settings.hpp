#pragma once

// The live copy of the settings with the version of its latest change, and the hook that saves a
// change. One per core, inside Services; every subsystem reads and changes settings through it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "core/model/zoza_file.hpp"

namespace marn {

// A copy of the live settings together with the version of the change that made it. Saves are
// ordered by the version, so a copy taken before a newer change never overwrites that change.
struct SettingsChange {
  Settings settings;
  std::uint64_t version = 0;
};

class LiveSettings {
 public:
  using PersistHook = std::function<void(const SettingsChange&)>;

  explicit LiveSettings(Settings settings);
  LiveSettings(const LiveSettings&) = delete;
  LiveSettings& operator=(const LiveSettings&) = delete;

  // A copy of the live settings, taken under the read lock.
  Settings settings_snapshot() const;
  // Runs `fn(Settings&)` on the live copy under the write lock and gives back a copy of the
  // result with a new version. Save it with Core::save_settings or persist().
  template <class F>
  SettingsChange change_settings(F&& fn) {
    std::unique_lock lock(settings_mu_);
    fn(settings_);
    return SettingsChange{settings_, ++settings_version_};
  }

  // Set once, by open_core; later calls are ignored.
  void set_persist_hook(PersistHook hook);
  // Saves a change for code that holds only Services. A failed save is dropped.
  void persist(const SettingsChange& change) const;

 private:
  mutable std::shared_mutex settings_mu_;
  Settings settings_;
  std::uint64_t settings_version_ = 0;
  mutable std::mutex hook_mu_;
  PersistHook persist_hook_;
};

// A copy of the live settings.
Settings settings_snapshot(const LiveSettings& live);

}  // namespace marn
