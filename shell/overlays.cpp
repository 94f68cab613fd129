#include "shell/overlays.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace marn {
namespace {

constexpr std::string_view kPill = "screen-pill";
constexpr std::string_view kBorderPrefix = "screen-border-";
constexpr double kPillWidth = 560, kPillHeight = 64, kPillTop = 34;

void say_failure(const Error& error) { fmt::print(stderr, "vantrel-marn: screen overlays: {}\n", error.full()); }

// What both overlays share: no frame, fixed size, above everything, on every workspace, out
// of the taskbar, and never given the focus when shown.
WindowSettings overlay_settings(std::string label, std::string url, std::string title) {
  WindowSettings s;
  s.label = std::move(label);
  s.url = std::move(url);
  s.title = std::move(title);
  s.resizable = false;
  s.maximizable = false;
  s.minimizable = false;
  s.decorations = false;
  s.always_on_top = true;
  s.visible_on_all_workspaces = true;
  s.skip_taskbar = true;
  s.visible = true;
  s.focus = false;
  return s;
}

}  // namespace

void show_overlays(App& app) {
  Desktop& d = app.desktop;
  auto monitors = d.monitors();
  if (!monitors) return say_failure(monitors.error());

  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const Monitor& m = (*monitors)[i];
    const std::string label = fmt::format("{}{}", kBorderPrefix, i);
    if (d.window_exists(label)) continue;
    WindowSettings s = overlay_settings(label, "overlay.html#border", "Vantrel Marn: screen control");
    s.x = m.x;
    s.y = m.y;
    s.width = m.width;
    s.height = m.height;
    s.focusable = false;
    s.transparent = true;
    if (auto made = d.create_window(s); !made) return say_failure(made.error());
    // The window manager may have placed it elsewhere or trimmed it to the work area; the frame
    // belongs on the whole display.
    (void)d.set_window_rect(label, m.x, m.y, m.width, m.height);
    (void)d.make_overlay(label, true, kBorderRingPx);
  }

  if (d.window_exists(kPill)) return;
  double x = 200, y = 40;
  if (!monitors->empty()) {
    const Monitor* chosen = &monitors->front();
    for (const Monitor& m : *monitors)
      if (m.primary) {
        chosen = &m;
        break;
      }
    x = chosen->x + (chosen->width - kPillWidth) / 2;
    y = chosen->y + kPillTop;
  }
  WindowSettings s = overlay_settings(std::string(kPill), "overlay.html#pill", "Vantrel Marn: Stop screen control");
  s.x = x;
  s.y = y;
  s.width = kPillWidth;
  s.height = kPillHeight;
  s.focusable = true;  // the Stop button takes clicks and the keyboard
  if (auto made = d.create_window(s); !made) return say_failure(made.error());
  (void)d.make_overlay(kPill, false, 0);
}

void hide_overlays(App& app) {
  for (const std::string& label : app.desktop.window_labels()) {
    if (label == kPill || std::string_view(label).substr(0, kBorderPrefix.size()) == kBorderPrefix)
      (void)app.desktop.destroy_window(label);
  }
}

}  // namespace marn
