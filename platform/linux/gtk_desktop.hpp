#pragma once

// The desktop on GTK 3 and WebKitGTK 4.1: one GtkApplication, windows by label each holding one
// web view locked to the app's own scheme (marn://app/), the page bridge's messages, events to
// the pages, main-thread jobs on GLib, and the end of the process (quit, restart by exec).
//
// The shell adapts this to its own desktop interface; nothing here knows the shell's types.
// Unless a method says otherwise it must be called on the main thread (the one that made it).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/main_thread_dispatcher.hpp"
#include "core/base/error.hpp"

namespace marn {

// The scheme and host of every page of the app.
inline constexpr std::string_view kAppScheme = "marn";
inline constexpr std::string_view kAppOrigin = "marn://app";

// How one window is made: what GTK can honour of a configured window.
struct GtkWindowSpec {
  std::string label;
  std::string page = "index.html";  // a path on the app's scheme
  std::optional<std::string> title;
  int width = 800, height = 600;  // of the content, logical pixels
  std::optional<int> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;       // takes the focus when mapped
  bool focusable = true;
  bool skip_taskbar = false;
  bool keep_above = false;
};

// What the window's own signals last said about it. The rectangle is the outer (framed) one in
// physical pixels; none until the window was first placed.
struct GtkWindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  std::optional<std::int32_t> x, y;
  std::optional<std::uint32_t> width, height;
  double scale = 1;
};

struct GtkMonitorInfo {
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // logical pixels
  std::int32_t scale = 1;
  bool primary = false;
};

// A file the app's scheme serves.
struct ServedFile {
  std::vector<std::uint8_t> body;
  std::string mime;
  std::string policy;  // the Content-Security-Policy header
};
// Looks a path ("/index.html": query and fragment already dropped) up; none answers 404.
using PageServer = std::function<std::optional<ServedFile>(std::string_view path)>;

// Raw bytes a page sent in place of JSON arguments.
struct PageBytes {
  std::string bytes;
};
// A JSON value, or one text that rejects the page's promise.
using PageAnswer = std::variant<nlohmann::ordered_json, std::string>;

// One call of window.marn.invoke, as it reached the main thread.
struct PageMessage {
  std::string window;    // the label of the window whose view sent it
  std::string page_uri;  // the URI the view last committed
  std::string name;
  std::variant<nlohmann::json, PageBytes> payload;
  // Answers the page once, from any thread; dropping it unanswered leaves the promise waiting
  // for nothing and rejects it.
  std::function<void(PageAnswer)> respond;
};

struct GtkDesktopOptions {
  std::string app_id;         // names the GtkApplication on the session bus
  std::vector<std::string> args;  // the process's arguments, given again to a restart
  std::string bridge_script;  // runs first in the top frame of every page
  bool automation = false;    // WebKitWebDriver may drive window "main"
  bool developer_extras = false;
  PageServer serve;
  // Main thread: every call of a page.
  std::function<void(PageMessage)> on_message;
  // Main thread: a second start of the app asked the first to show itself.
  std::function<void()> on_activate_again;
  // Main thread: runs once before every end of the process (quit, restart, signals).
  std::function<void()> wind_up;
  // Main thread: right before the exec of a restart, after the bus name went (the lock file).
  std::function<void()> before_exec;
};

// The page bridge the shell installs in every page: window.marn.invoke, listen and unlisten.
std::string page_bridge_script();

class GtkDesktop {
 public:
  // Connects to the display GTK is given ($DISPLAY); an error when there is none.
  static Result<void> open_display();

  explicit GtkDesktop(GtkDesktopOptions options);
  ~GtkDesktop();
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  // Runs the GtkApplication. A second process on the same session bus hands over to the first
  // (which gets on_activate_again) and answers 0. In the first, `start` runs once the loop is
  // ready; a code from it ends the run with that code. The loop then runs, held, with every
  // window hidden, until quit; the answer is quit's code.
  int run(std::function<std::optional<int>()> start);

  // Any thread.
  bool on_main_thread() const;
  // Any thread: FIFO behind earlier posts; inline on the main thread; false, job dropped, once
  // the loop has ended.
  bool post(MainThreadJob job);

  Result<void> create_window(const GtkWindowSpec& spec);
  bool window_exists(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  Result<void> show_window(std::string_view label);
  Result<void> hide_window(std::string_view label);
  Result<void> unminimize_window(std::string_view label);
  Result<void> focus_window(std::string_view label);
  Result<void> set_keep_above(std::string_view label, bool above);
  Result<void> set_window_rect(std::string_view label, double x, double y, double width,
                               double height);
  Result<void> destroy_window(std::string_view label);
  // The X window id of a mapped window, for X11 helpers of the same process.
  std::optional<unsigned long> x11_window_id(std::string_view label) const;
  // The name of GDK's display when it is an X11 one (those helpers connect to it); none on
  // any other display.
  static std::optional<std::string> x11_display_name();
  // Any thread: kept from the window's configure, state and focus signals; none without it.
  std::optional<GtkWindowState> window_state(std::string_view label) const;
  Result<std::vector<GtkMonitorInfo>> monitors() const;
  // The URI a window's view committed last, empty before its first load.
  std::string page_uri(std::string_view label) const;

  // Event subscriptions of a window's page, made by its plugin:event|listen calls; a new page
  // load drops the window's subscriptions.
  std::uint64_t add_listener(std::string_view window, std::string event);
  bool remove_listener(std::string_view window, std::uint64_t id);
  // Any thread: to each page that listens to the name, as the argument of a fixed function.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

  // Any thread: the wind-up, then the loop ends with `code`.
  void quit(int code);
  // Any thread: the wind-up, the bus name and lock released, then exec of the program recorded
  // at start, in this same process. On the main thread at once; never returns when it works.
  void restart();
  // The program path recorded at start (/proc/self/exe).
  const std::string& program_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marn
