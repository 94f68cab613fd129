#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/async/flag.hpp"
#include "core/base/async/notify.hpp"
#include "core/base/async/watch.hpp"
#include "core/base/error.hpp"
#include "core/commands/oversight.hpp"
#include "core/screen/desktop_backend.hpp"
#include "core/screen/screen_control.hpp"
#include "core/state/activity_log.hpp"
#include "core/state/browser_manager.hpp"
#include "core/state/credential_store.hpp"
#include "core/state/zoza_file.hpp"

namespace marn {

// What this build reports as its computer's system and its own version.
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kAppVersion = "0.4.1";
// The device name is cut to this many characters.
inline constexpr std::size_t kDeviceNameChars = 64;

// ---- The zoza's status, as the supervisor and the stream table publish it.

namespace zoza_state {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Connecting {
  std::uint32_t attempt = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Connected {
  std::uint64_t since_ms = 0;
  std::string box_name;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Revoked {
  friend bool operator==(const Revoked&, const Revoked&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
}  // namespace zoza_state

using ZozaState = std::variant<zoza_state::Idle, zoza_state::Connecting, zoza_state::Connected,
                               zoza_state::Revoked, zoza_state::Stopped>;

// The supervisor replaces only `state`; the stream table only the counts.
struct ZozaStatus {
  ZozaState state;
  std::uint64_t active_streams = 0;
  std::uint64_t browser_streams = 0;
  std::uint64_t command_streams = 0;  // exec and files
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;

  friend bool operator==(const ZozaStatus&, const ZozaStatus&) = default;
};

// What keeps the zoza supervisor running, stops it or unlinks.
enum class ZozaCommand : std::uint8_t { run = 0, stop = 1, unlink = 2 };

// The running zoza supervisor: set when its task ends, and the command it follows.
struct ZozaTask {
  Flag ended;
  Watch<ZozaCommand> command{ZozaCommand::run};
};

// A copy of the live settings together with the version of the change that made it. Saves are
// ordered by the version, so a copy taken before a newer change never overwrites that change.
struct SettingsChange {
  Settings settings;
  std::uint64_t version = 0;
};

// The record the zoza, the stream services and the app read without the state lock. Owned by
// Core and shared (every accepted stream's task holds it); each field carries its own guard.
class Services {
 public:
  using PersistHook = std::function<void(const SettingsChange&)>;

  Services(ActivityLog activity, std::shared_ptr<BrowserManager> browser, std::shared_ptr<ScreenControl> screen,
           Settings settings);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const ActivityLog activity;
  // The zoza's status; written by the supervisor and the stream table, read by the app.
  const Watch<ZozaStatus> status;
  const std::shared_ptr<BrowserManager> browser;
  Oversight oversight;
  const std::shared_ptr<ScreenControl> screen;
  // Woken after every saved settings change; the connection then tells the box.
  const Notify settings_changed;
  // The home-internet proxy's byte totals.
  std::atomic<std::uint64_t> bytes_up{0};
  std::atomic<std::uint64_t> bytes_down{0};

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

// The core state: this computer's identity, its stored state and the zoza slot. Built once by
// open_core and shared by the shell and the zoza task for the life of the process.
//
// Locks: the state lock guards the ZozaFile and each save of zoza.json; the zoza-task lock the
// task slot. Each is held only for the copy, change or save at hand. The only nesting is the
// state lock taken while the zoza-task lock is held, never the other way round.
class Core {
 public:
  Core(std::filesystem::path data_dir, std::string device_name, std::shared_ptr<CredentialStore> credentials,
       std::shared_ptr<Services> services, ZozaFile file);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::filesystem::path data_dir;
  const std::string device_name;  // at most 64 characters
  const std::string os{kOs};
  const std::string app_version{kAppVersion};
  const std::shared_ptr<CredentialStore> credentials;
  const std::shared_ptr<Services> services;

  // Runs `fn(const ZozaFile&)` under the state lock.
  template <class F>
  auto read_file(F&& fn) const {
    std::lock_guard lock(file_mu_);
    return fn(static_cast<const ZozaFile&>(file_));
  }
  // Runs `fn(ZozaFile&)` under the state lock and saves zoza.json before the lock is released.
  // The copy in memory keeps the change when the save fails; the error is returned.
  template <class F>
  Result<void> change_file(F&& fn) {
    std::lock_guard lock(file_mu_);
    fn(file_);
    return save_locked();
  }
  // Puts a settings change into the ZozaFile and saves it, unless a newer change is already in
  // it (that save carried this change too). Two changes saved at the same time thus always
  // leave the newer settings on disk.
  Result<void> save_settings(const SettingsChange& change);

  // Runs `fn(std::optional<ZozaTask>&)` under the zoza-task lock. `fn` may read the pairing
  // (which takes the state lock) but must not wait.
  template <class F>
  auto with_zoza_task(F&& fn) {
    std::lock_guard lock(zoza_task_mu_);
    return fn(zoza_task_);
  }

 private:
  Result<void> save_locked();

  mutable std::mutex file_mu_;
  ZozaFile file_;
  std::uint64_t saved_settings_version_ = 0;
  std::mutex zoza_task_mu_;
  std::optional<ZozaTask> zoza_task_;
};

// What the platform hands the core besides the credential store.
struct CorePlatform {
  std::shared_ptr<DesktopBackend> desktop;  // screen control's backend
  std::shared_ptr<BrowserManager> browser;  // Yeb's browser, for {data_dir}/yeb-browser
};

// Loads zoza.json from `data_dir` and builds the core state around it. Fails only when zoza.json
// can't be read ("reading {}") or isn't a valid file ("parsing {}"); nothing is then written.
// Installs the person-input hook for the new screen control.
Result<std::shared_ptr<Core>> open_core(const std::filesystem::path& data_dir,
                                        std::shared_ptr<CredentialStore> credentials,
                                        std::string_view device_name, CorePlatform platform);

// A copy of the live settings.
Settings settings_snapshot(const Services& services);
// A copy of the stored pairing; none when not linked.
std::optional<Pairing> current_pairing(const Core& core);
// The hand-back time a settings value asks for: screenAutoHandBackSecs × 1000, 0 for none.
std::uint64_t auto_hand_back_ms_of(const Settings& settings);

}  // namespace marn
