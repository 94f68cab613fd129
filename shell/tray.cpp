#include "shell/tray.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/app/settings_ops.hpp"
#include "core/base/text.hpp"
#include "core/screen/sessions.hpp"
#include "shell/commands.hpp"
#include "shell/refresh.hpp"
#include "shell/status_line.hpp"
#include "shell/update_state.hpp"

namespace marn {

namespace {

constexpr std::size_t kStopCommandChars = 40;

TrayEntry plain(std::string id, std::string text, bool enabled = true) {
  return TrayEntry{TrayEntry::Kind::plain, std::move(id), std::move(text), enabled, false};
}
TrayEntry check(std::string id, std::string text, bool enabled, bool checked) {
  return TrayEntry{TrayEntry::Kind::check, std::move(id), std::move(text), enabled, checked};
}
TrayEntry separator() { return TrayEntry{TrayEntry::Kind::separator, "", "", true, false}; }

TrayEntry update_entry(const StateView& view) {
  const UpdateStatus& update = view.update;
  switch (update.phase) {
    case UpdatePhase::ready:
      if (!update.version) break;
      return plain("restart_to_update",
                   view.browser_in_use
                       ? fmt::format("Restart to update to {} (Yeb's browser reconnects)", *update.version)
                       : fmt::format("Restart to update to {}", *update.version));
    case UpdatePhase::checking:
      return plain("noop", "Checking for updates…", false);
    case UpdatePhase::up_to_date:
      return plain("check_updates", "Up to date · Check again");
    case UpdatePhase::downloading:
      if (!update.version) break;
      return plain("noop", fmt::format("Downloading update {}…", *update.version), false);
    case UpdatePhase::idle:
    case UpdatePhase::error:
      break;
  }
  return plain("check_updates", "Check for updates");
}

TrayEntry stop_commands_entry(const StateView& view) {
  if (view.running.empty()) return plain("stop_commands", "Stop Yeb's commands", false);
  const auto first = std::min_element(view.running.begin(), view.running.end(),
                                      [](const auto& a, const auto& b) { return a.id < b.id; });
  return plain("stop_commands", "Stop: " + take_chars(first->command, kStopCommandChars));
}

std::string tray_title(const StateView& view) { return "Vantrel Marn: " + status_line(view); }

TrayEntry status_entry(const StateView& view) { return plain("status", status_line(view), false); }
TrayEntry quit_entry() { return plain("quit", "Quit Vantrel Marn"); }

TrayMenu not_linked_menu(const StateView& view) {
  return {status_entry(view), separator(), plain("open", "Zoza this computer…"), separator(),
          update_entry(view), quit_entry()};
}

TrayMenu session_menu(const StateView& view) {
  TrayMenu menu{status_entry(view), separator()};
  if (view.screen.paused_by_person) menu.push_back(plain("hand_back", "Hand back to Yeb"));
  menu.push_back(plain("stop_screen", "Stop screen control (Ctrl+Alt+Shift+S)"));
  menu.push_back(separator());
  menu.push_back(plain("open", "Open Vantrel Marn…"));
  menu.push_back(separator());
  menu.push_back(quit_entry());
  return menu;
}

TrayMenu linked_menu(const StateView& view) {
  const bool has_chrome = view.browser_name.has_value();
  return {
      status_entry(view),
      separator(),
      check("home_internet", "Home internet (Yeb's browser uses this connection)", true, view.home_internet),
      check("browser",
            has_chrome ? "Yeb's browser (a separate Chrome profile you sign into)"
                       : "Yeb's browser (needs Google Chrome)",
            has_chrome || view.browser, view.browser),
      plain("open_browser", "Open Yeb's browser…", view.browser),
      plain("stop_browser", "Stop Yeb using your browser", view.browser_in_use),
      check("commands", "Commands and files (runs programs in folders you choose)", true, view.commands),
      stop_commands_entry(view),
      check("screen", "Screen control (screenshots, mouse and keyboard)", !view.screen.unsupported.has_value(),
            view.screen.on),
      separator(),
      view.paused_until ? plain("resume", "Resume") : plain("pause", "Pause for an hour"),
      plain("activity", "View activity…"),
      plain("open", "Open Vantrel Marn…"),
      separator(),
      plain("unlink", "Unlink this computer…"),
      separator(),
      update_entry(view),
      quit_entry(),
  };
}

// From a task: the window comes up on "home" with the failure's text; both on the main thread,
// in that order. Dropped when the event loop is gone.
void show_failure(App& app, const Error& error) {
  (void)app.desktop.post([&app, text = error.full()] {
    show_main_view(app, "home");
    (void)emit_text(app, "error", text);
  });
}

// From a task: the refresh touches the disk and waits for the main thread, so it runs on the pool.
Task<void> refresh_from_task(App& app) {
  auto refresh = [&app] { refresh_ui(app); };
  co_await app.runtime.run_blocking(std::move(refresh));
}

void spawn_task(App& app, Task<void> task, std::string name) { app.runtime.spawn(std::move(task), std::move(name)); }

}  // namespace

TrayMenu build_tray_menu(const StateView& view) {
  if (!view.paired) return not_linked_menu(view);
  if (view.screen.session) return session_menu(view);
  return linked_menu(view);
}

void update_tray(App& app, const StateView& view) {
  // The refresh's callers are pool threads; waiting for the main thread would gain nothing, and
  // posts keep their order, so the tray ends on the newest snapshot.
  (void)app.desktop.post([&app, menu = build_tray_menu(view), title = tray_title(view)] {
    (void)app.desktop.set_tray(menu, title);
  });
}

void show_main_view(App& app, std::string_view view) {
  if (!app.desktop.window_exists("main")) return;
  (void)app.desktop.show_window("main");
  (void)app.desktop.focus_window("main");
  (void)emit_text(app, "show-view", view);
}

void on_tray_menu_event(App& app, const std::string& id) {
  const auto state = app.try_app_state();
  if (!state) return;
  const std::shared_ptr<Core> core = state->core;
  Services& services = *core->services;

  if (id == "open") {
    show_main_view(app, "home");
  } else if (id == "quit") {
    services.oversight.stop_all_work();
    app.desktop.quit(0);
  } else if (id == "pause") {
    (void)pause_zoza(*core, 60);
  } else if (id == "resume") {
    (void)pause_zoza(*core, std::nullopt);
  } else if (id == "home_internet") {
    (void)set_home_internet_tier(*core, !services.settings_snapshot().tiers.home_internet);
  } else if (id == "browser") {
    spawn_task(app, tray_set_browser_task(app, core, !services.settings_snapshot().tiers.browser), "tray browser");
  } else if (id == "open_browser") {
    spawn_task(app, tray_open_browser_task(app, core), "tray open browser");
  } else if (id == "stop_browser") {
    spawn_task(app, tray_set_browser_task(app, core, false), "tray browser");
  } else if (id == "commands") {
    if (services.settings_snapshot().tiers.commands) {
      (void)set_commands_tier(*core, false);
    } else {
      show_main_view(app, "commands");
    }
  } else if (id == "stop_commands") {
    services.oversight.stop_all_work();
    (void)set_commands_tier(*core, false);
  } else if (id == "screen") {
    if (services.settings_snapshot().tiers.screen) {
      (void)set_screen_tier(*core, false);
    } else {
      show_main_view(app, "screen");
    }
  } else if (id == "stop_screen") {
    (void)stop_screen_control(*core);
  } else if (id == "hand_back") {
    if (services.screen) hand_back_control(*services.screen, "you handed control back");
  } else if (id == "activity") {
    show_main_view(app, "activity");
  } else if (id == "unlink") {
    show_main_view(app, "unlink");
  } else if (id == "check_updates") {
    spawn_task(app, tray_check_updates_task(app, state), "tray check updates");
  } else if (id == "restart_to_update") {
    spawn_task(app, tray_restart_to_update_task(app, state), "tray restart to update");
  }
  refresh_ui(app);
}

Result<void> setup_tray(App& app) {
  const auto state = app.try_app_state();
  if (!state) return Error("the tray needs the app's state");
  app.desktop.on_tray_click([&app](const std::string& id) { on_tray_menu_event(app, id); });
  // A state registered without the updater's shows the update entry as nothing has happened.
  const UpdateState idle;
  const StateView view = state_snapshot(*state->core, state->updates ? *state->updates : idle);
  return app.desktop.set_tray(build_tray_menu(view), tray_title(view));
}

Task<void> tray_set_browser_task(App& app, std::shared_ptr<Core> core, bool on) {
  auto set = set_browser_tier(core, app.runtime.blocking(), on);
  if (auto done = co_await std::move(set); !done) show_failure(app, done.error());
  co_await refresh_from_task(app);
}

Task<void> tray_open_browser_task(App& app, std::shared_ptr<Core> core) {
  auto open = open_agent_browser(std::move(core));
  if (auto done = co_await std::move(open); !done) show_failure(app, done.error());
}

Task<void> tray_check_updates_task(App& app, std::shared_ptr<const AppState> state) {
  // The check's phases refresh the tray and the pages themselves.
  auto check = command_check_updates(app, std::move(state));
  (void)co_await std::move(check);
}

Task<void> tray_restart_to_update_task(App& app, std::shared_ptr<const AppState> state) {
  auto restart = command_restart_to_update(app, std::move(state));
  if (auto done = co_await std::move(restart); !done) show_failure(app, done.error());
}

}  // namespace marn
