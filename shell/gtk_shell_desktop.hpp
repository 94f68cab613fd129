#pragma once

// The shell's desktop on the GTK and WebKitGTK back end of platform/linux, and the route every
// page call takes: its origin and window checked, event subscriptions kept by the back end,
// the rest handed to invoke_handler.

#include <memory>

#include "platform/linux/appindicator_tray.hpp"
#include "platform/linux/gtk_desktop.hpp"
#include "platform/linux/x11_hotkey.hpp"
#include "platform/linux/x11_overlay.hpp"
#include "shell/app.hpp"
#include "shell/context/app_context.hpp"
#include "shell/context/icons.hpp"
#include "shell/desktop.hpp"

namespace marn {

// What GTK can honour of a configured window.
GtkWindowSpec window_spec(const WindowSettings& settings);

class GtkShellDesktop final : public Desktop {
 public:
  explicit GtkShellDesktop(GtkDesktop& gtk) : gtk_(gtk) {}

  bool on_main_thread() const override { return gtk_.on_main_thread(); }
  bool post(MainThreadJob job) override { return gtk_.post(std::move(job)); }

  Result<void> create_window(const WindowSettings& settings) override;
  bool window_exists(std::string_view label) const override { return gtk_.window_exists(label); }
  std::vector<std::string> window_labels() const override { return gtk_.window_labels(); }
  Result<void> show_window(std::string_view label) override { return gtk_.show_window(label); }
  Result<void> hide_window(std::string_view label) override { return gtk_.hide_window(label); }
  Result<void> unminimize_window(std::string_view label) override {
    return gtk_.unminimize_window(label);
  }
  Result<void> focus_window(std::string_view label) override { return gtk_.focus_window(label); }
  Result<void> set_keep_above(std::string_view label, bool above) override {
    return gtk_.set_keep_above(label, above);
  }
  Result<void> set_window_rect(std::string_view label, double x, double y, double width,
                               double height) override {
    return gtk_.set_window_rect(label, x, y, width, height);
  }
  Result<void> destroy_window(std::string_view label) override { return gtk_.destroy_window(label); }
  Result<void> make_overlay(std::string_view label, bool ring, int ring_px) override;
  std::optional<WindowFacts> window_facts(std::string_view label) const override;
  Result<std::vector<Monitor>> monitors() const override;

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    gtk_.emit(event, payload);
  }

  Result<void> set_tray(const TrayMenu& menu, std::string_view title) override;
  void on_tray_click(std::function<void(const std::string& id)> handler) override;
  Result<void> register_hotkey(std::function<void(KeyState)> handler) override;
  void unregister_hotkey() override;
  Result<void> open_url(std::string_view url) override;
  void pick_folder(std::string_view title,
                   std::function<void(std::optional<std::string>)> done) override;
  Result<void> enable_autostart() override;

  void quit(int code) override { gtk_.quit(code); }
  void restart() override { gtk_.restart(); }

 private:
  GtkDesktop& gtk_;
  AppIndicatorTray tray_{std::string(kAppIdentifier), tray_glyph_png()};
  std::unique_ptr<x11::HotkeyGrab> hotkey_;        // held only while registered
  std::unique_ptr<x11::OverlayKeeper> overlays_;  // made with the first overlay
};

// One page call: origin and window through check_command, then the event subscriptions the
// back end keeps, or invoke_handler; a name it doesn't know is "Command {} not found".
void route_page_message(App& app, GtkDesktop& gtk, const CommandGrants& grants, PageMessage message);

// The app's scheme: a file of the asset table by exact key, with its type and the page policy.
std::optional<ServedFile> serve_asset(const AssetSource& assets, std::string_view configured_policy,
                                      std::string_view path);

}  // namespace marn
