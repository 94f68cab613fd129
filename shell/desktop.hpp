#pragma once

// The one interface through which the shell reaches the desktop: windows by label, events to the
// pages, the tray, the stop hot key, the URL opener, the folder picker, start at login, quit and
// restart. platform/linux implements it on GTK and WebKitGTK; tests use shell/tests/fake_desktop.hpp's
// FakeShellDesktop, so the commands and tasks of the shell run without a display.
//
// Unless a method says otherwise it must be called on the main thread (the thread of the event
// loop). Work from other threads reaches it through `post`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/main_thread_dispatcher.hpp"
#include "core/base/error.hpp"
#include "shell/context/app_config.hpp"

namespace marn {

// What the window system answers about one window, each query on its own: a query that failed
// is none. Positions and sizes are physical pixels of the outer (framed) rectangle.
struct WindowFacts {
  std::optional<bool> visible;
  std::optional<bool> minimized;
  std::optional<std::int32_t> x, y;
  std::optional<std::uint32_t> width, height;
  std::optional<double> scale;
  std::optional<bool> focused;
};

// One monitor in logical pixels with its scale factor (physical = logical x scale).
struct Monitor {
  std::int32_t x = 0, y = 0;
  std::int32_t width = 0, height = 0;
  std::int32_t scale = 1;
  bool primary = false;
};

// One entry of the tray's menu. Ids are what the click handler receives.
struct TrayEntry {
  enum class Kind { plain, check, separator };
  Kind kind = Kind::plain;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
};
using TrayMenu = std::vector<TrayEntry>;

// Whether the stop hot key is pressed or released.
enum class KeyState { pressed, released };

class Desktop {
 public:
  virtual ~Desktop() = default;

  // --- main thread -------------------------------------------------------------------------
  // Any thread: true when called on the main thread.
  virtual bool on_main_thread() const = 0;
  // Any thread: the job runs on the main thread after those posted before it; false (the job
  // dropped unrun) once the event loop is gone. On the main thread it runs at once.
  virtual bool post(MainThreadJob job) = 0;

  // --- windows by label --------------------------------------------------------------------
  // Makes a window from its settings (its page loaded from the app's scheme). An existing label
  // is an error.
  virtual Result<void> create_window(const WindowSettings& settings) = 0;
  virtual bool window_exists(std::string_view label) const = 0;
  // Labels of every window, in the order they were made.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<void> show_window(std::string_view label) = 0;
  virtual Result<void> hide_window(std::string_view label) = 0;
  virtual Result<void> unminimize_window(std::string_view label) = 0;
  virtual Result<void> focus_window(std::string_view label) = 0;
  virtual Result<void> set_keep_above(std::string_view label, bool above) = 0;
  // Moves and sizes a window in logical pixels.
  virtual Result<void> set_window_rect(std::string_view label, double x, double y, double width,
                                       double height) = 0;
  virtual Result<void> destroy_window(std::string_view label) = 0;
  // Makes a window a screen-control overlay: kept above and raised again when another window
  // comes above it, on every workspace, out of the taskbar and pager. With `ring` its shape is
  // a ring of `ring_px` pixels and its input shape empty, so clicks pass through it.
  virtual Result<void> make_overlay(std::string_view label, bool ring, int ring_px) = 0;
  // Any thread: the facts last known of a window, kept from its own signals so that no caller
  // waits for the main thread; none when no window has the label.
  virtual std::optional<WindowFacts> window_facts(std::string_view label) const = 0;
  // Monitors as the display reports them; an error when there is no display to ask.
  virtual Result<std::vector<Monitor>> monitors() const = 0;

  // --- events ------------------------------------------------------------------------------
  // Any thread: sends the event to each page that listens to its name.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // --- tray --------------------------------------------------------------------------------
  // Puts up the tray icon with its menu and title the first time, replaces both afterwards.
  // Clicks arrive at the handler set with `on_tray_click`, on the main thread.
  virtual Result<void> set_tray(const TrayMenu& menu, std::string_view title) = 0;
  virtual void on_tray_click(std::function<void(const std::string& id)> handler) = 0;

  // --- the stop hot key (Ctrl+Alt+Shift+S) -------------------------------------------------
  // Grabs the key; the handler runs on the main thread at every press and release.
  virtual Result<void> register_hotkey(std::function<void(KeyState)> handler) = 0;
  virtual void unregister_hotkey() = 0;

  // --- plugins -----------------------------------------------------------------------------
  virtual Result<void> open_url(std::string_view url) = 0;
  // Shows the native folder chooser; `done` gets the chosen local folder, or none when the
  // person cancelled or chose something that isn't a local folder. Called on the main thread;
  // `done` runs there too.
  virtual void pick_folder(std::string_view title,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // Makes the app start when the person logs in.
  virtual Result<void> enable_autostart() = 0;

  // --- the end of the process --------------------------------------------------------------
  // Any thread: asks the event loop to end with `code`; the exit wind-up runs first.
  virtual void quit(int code) = 0;
  // Any thread: ends this process after the exit wind-up and starts the program again. From the
  // main thread it restarts at once (no exit event); never returns when it succeeds.
  virtual void restart() = 0;
};

}  // namespace marn
