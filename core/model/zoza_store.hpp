#pragma once

// The zoza.json record in memory with its lock and its save. Made by open_core and shared by the
// Core (pairing, markers) and the settings store (settings); nothing else writes zoza.json.

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "core/base/error.hpp"
#include "core/model/zoza_file.hpp"

namespace marn {

// A copy of the live settings together with the version of the change that made it. Saves are
// ordered by the version, so a copy taken before a newer change never overwrites that change.
struct SettingsChange {
  Settings settings;
  std::uint64_t version = 0;
};

// Safe from any thread. The lock guards the record and each save; it is held only for the copy,
// change or save at hand, and nothing else is locked while it is held.
class ZozaStore {
 public:
  ZozaStore(std::filesystem::path data_dir, ZozaFile file);
  ZozaStore(const ZozaStore&) = delete;
  ZozaStore& operator=(const ZozaStore&) = delete;

  // Runs `fn(const ZozaFile&)` under the lock.
  template <class F>
  auto read(F&& fn) const {
    std::lock_guard lock(mu_);
    return fn(static_cast<const ZozaFile&>(file_));
  }
  // Runs `fn(ZozaFile&)` under the lock and saves zoza.json before the lock is released. The
  // copy in memory keeps the change when the save fails; the error is returned.
  template <class F>
  Result<void> change(F&& fn) {
    std::lock_guard lock(mu_);
    fn(file_);
    return save_locked();
  }
  // Puts a settings change into the record and saves it, unless a newer change is already in it
  // (that save carried this change too). Two changes saved at the same time thus always leave
  // the newer settings on disk.
  Result<void> save_settings(const SettingsChange& change);

 private:
  Result<void> save_locked();

  const std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  ZozaFile file_;
  std::uint64_t saved_settings_version_ = 0;
};

}  // namespace marn
