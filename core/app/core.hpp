#pragma once

// The core state (Core: identity, zoza.json, the zoza slot), the shared Services record and
// open_core that builds them. Owned by core/app; the shell holds the Core for the process.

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
#include "marn_version.hpp"
#include "core/commands/commands_host.hpp"
#include "core/screen/desktop_backend.hpp"
#include "core/screen/screen_control.hpp"
#include "core/screen/screen_host.hpp"
#include "core/model/activity_log.hpp"
#include "core/web/browser_manager.hpp"
#include "core/web/web_host.hpp"
#include "core/app/core_environment.hpp"
#include "core/app/credential_store.hpp"
#include "core/model/zoza_file.hpp"
#include "core/model/zoza_store.hpp"
#include "core/tunnel/zoza_host.hpp"

namespace marn {

// What this build reports as its computer's system and its own version.
inline constexpr std::string_view kOs = "linux";
// The device name is cut to this many characters.
inline constexpr std::size_t kDeviceNameChars = 64;

// The record the zoza, the stream services and the app read without the state lock. Owned by
// Core and shared (every accepted stream's task holds it); each field carries its own guard. It
// fills the contexts the tunnel (ZozaHost), the commands (CommandsHost), the browser (WebHost) and
// screen control (ScreenHost) declare, and is the one place where a settings change takes effect.
class Services : public ZozaHost, public CommandsHost, public WebHost, public ScreenHost {
 public:
  Services(ActivityLog activity, std::shared_ptr<BrowserManager> browser, std::shared_ptr<ScreenControl> screen,
           Settings settings, std::shared_ptr<ZozaStore> file, Durations durations = {},
           const WallClock& clock = system_wall_clock());

  bool has_screen() const override;
  std::optional<BumpReceiver> screen_changes() const override;
  ScreenView view_screen(bool ask) const override;
  void end_screen(const std::string& reason) const override;
  std::optional<OpenRefusal> check_screen_open(const Settings& settings, std::uint64_t now_ms) const override;
  Task<void> close_browser() override;

 protected:
  // The hand-back time goes to screen control; a pause or commands off stops every command and
  // answers every question no. The operation that pauses or switches screen control off ends
  // the screen session itself, with its own reason, in its place among its activity lines.
  void apply_settings_effects(const Settings& settings) override;
};

// The core state: this computer's identity, its stored state and the zoza slot. Built once by
// open_core and shared by the shell and the zoza task for the life of the process.
//
// Locks: the store's lock guards the ZozaFile and each save of zoza.json; the zoza-task lock the
// task slot. Each is held only for the copy, change or save at hand. The only nesting is the
// store's lock taken while the zoza-task lock is held, never the other way round.
class Core {
 public:
  Core(std::filesystem::path data_dir, std::string device_name, std::shared_ptr<CredentialStore> credentials,
       std::shared_ptr<ZozaStore> file, std::shared_ptr<Services> services, CoreEnvironment environment = {});
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::filesystem::path data_dir;
  const std::string device_name;  // at most 64 characters
  const std::string os{kOs};
  const std::string app_version{kAppVersion};
  const std::shared_ptr<CredentialStore> credentials;
  // zoza.json; settings change only through the services' settings store.
  const std::shared_ptr<ZozaStore> file;
  const std::shared_ptr<Services> services;
  const CoreEnvironment environment;

  // Runs `fn(const ZozaFile&)` under the store's lock.
  template <class F>
  auto read_file(F&& fn) const {
    return file->read(std::forward<F>(fn));
  }
  // Runs `fn(ZozaFile&)` under the store's lock and saves zoza.json (ZozaStore::change).
  template <class F>
  Result<void> change_file(F&& fn) {
    return file->change(std::forward<F>(fn));
  }

  // Runs `fn(std::optional<ZozaTask>&)` under the zoza-task lock. `fn` may read the pairing
  // (which takes the state lock) but must not wait.
  template <class F>
  auto with_zoza_task(F&& fn) {
    std::lock_guard lock(zoza_task_mu_);
    return fn(zoza_task_);
  }

 private:
  std::mutex zoza_task_mu_;
  std::optional<ZozaTask> zoza_task_;
};

// What the platform hands the core besides the credential store.
struct CorePlatform {
  std::shared_ptr<DesktopBackend> desktop;  // screen control's backend
  std::shared_ptr<BrowserManager> browser;  // Yeb's browser, for {data_dir}/yeb-browser
  CoreEnvironment environment{};            // the product's unless a test fills it
};

// Loads zoza.json from `data_dir` and builds the core state around it. Fails only when zoza.json
// can't be read ("reading {}") or isn't a valid file ("parsing {}"); nothing is then written.
Result<std::shared_ptr<Core>> open_core(const std::filesystem::path& data_dir,
                                        std::shared_ptr<CredentialStore> credentials,
                                        std::string_view device_name, CorePlatform platform);

// A copy of the stored pairing; none when not linked.
std::optional<Pairing> current_pairing(const Core& core);
// The hand-back time a settings value asks for: screenAutoHandBackSecs × 1000, 0 for none.
std::uint64_t auto_hand_back_ms_of(const Settings& settings);

}  // namespace marn
