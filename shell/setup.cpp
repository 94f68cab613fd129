#include "shell/setup.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/app/core.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/main_thread_dispatcher.hpp"
#include "core/app/serve_stream.hpp"
#include "core/model/activity_log.hpp"
#include "core/web/yeb_browser.hpp"
#include "platform/linux/secret_store.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "shell/context/app_config.hpp"
#include "shell/device_name.hpp"
#include "shell/own_windows.hpp"
#include "shell/screen_watcher.hpp"
#include "shell/state_steps.hpp"
#include "shell/tray.hpp"
#include "shell/update_state.hpp"
#include "shell/updater.hpp"
#include "shell/watchers.hpp"
#include "shell/zoza_env.hpp"

namespace marn {
namespace {

// How long the wind-up waits for the commands' process groups to go, and how often it looks.
constexpr auto kCommandsGoneLimit = std::chrono::seconds(2);
constexpr auto kCommandsGonePoll = std::chrono::milliseconds(10);

// The core's way to the main thread: the desktop's own queue. Holds the app handle only.
class ShellDispatcher final : public MainThreadDispatcher {
 public:
  explicit ShellDispatcher(App& app) : app_(app) {}
  bool dispatch(MainThreadJob job) override { return app_.desktop.post(std::move(job)); }

 private:
  App& app_;
};

}  // namespace

Result<void> setup(App& app) {
  // 1. The core reaches the main thread through the desktop from now on.
  install_main_thread_dispatcher(std::make_shared<ShellDispatcher>(app));
  set_dispatcher_installed();

  // 2. Nothing to do here on Linux: there is no activation policy to set.

  // 3.
  auto data_dir = resolve_app_data_dir(kAppIdentifier);
  if (!data_dir) return std::move(data_dir).error();

  // 4.
  const std::string device_name = find_device_name();

  // 5. The credential only ever lives in the Secret Service: with none answering, the zoza's
  // start fails rather than keep it anywhere else.
  const CoreEnvironment environment{};  // the product's: the system's authorities, the real limits
  CorePlatform platform{
      std::make_shared<x11::X11Desktop>(std::string(), environment.durations.spare_key_hold),
      std::make_shared<YebBrowser>(*data_dir, app.runtime.executor(), app.runtime.blocking(),
                                   ActivityLog::in(*data_dir, *environment.clock), environment.durations),
      environment,
  };
  auto opened = open_core(*data_dir, std::make_shared<SecretServiceStore>(std::string(kAppIdentifier)), device_name,
                          std::move(platform));
  if (!opened) return std::move(opened).error();

  // 6. From now on a person can be asked.
  (*opened)->services->oversight.set_can_ask(true);

  // 7. and 8. A state registered before stays; the new one is dropped.
  (void)app.register_state(AppState{*opened, make_update_state()});
  const auto state = app.try_app_state();
  const std::shared_ptr<Core> core = state->core;

  // 9.
  if (auto tray = setup_tray(app); !tray) return std::move(tray).error();

  // 10. Updates are looked for in the background from now on.
  setup_updates(app);

  // 11. Linked: the window stays out of sight; the app lives in the tray. A failure leaves it shown.
  if (current_pairing(*core)) (void)app.desktop.hide_window("main");

  // 12. and 13.
  spawn_status_watcher(app, core, shell_zoza_env(app));
  spawn_approvals_watcher(app, core);

  // 14. Screen control keeps the agent out of the app's own windows.
  core->services->screen->set_own_windows(std::make_shared<ShellOwnWindows>(app.desktop));
  setup_screen_watcher(app);

  // 15.
  show_screen_view_if_permissions_reset(app, *core);

  // 16.
  spawn_refresh_ticker(app);

  return {};
}

void wind_up(App& app) {
  const auto state = app.try_app_state();
  if (!state) return;
  const auto& services = *state->core->services;
  // Every running command told to stop, every question answered no.
  state->core->services->oversight.stop_all_work();
  services.end_screen("Vantrel Marn quit");
  // A command's task drops its entry only after its whole process group was killed and its
  // leader reaped, so an empty list means every group is gone.
  const auto until = std::chrono::steady_clock::now() + kCommandsGoneLimit;
  while (!services.oversight.running_views().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kCommandsGonePoll);
  }
}

}  // namespace marn
