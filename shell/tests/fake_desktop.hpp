#pragma once

// A Desktop for tests: no display, every call recorded, answers scripted by the test. Named apart
// from core/screen's FakeDesktop (a DesktopBackend), since shell tests often need both.

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/fake_main_thread_dispatcher.hpp"
#include "shell/desktop.hpp"

namespace marn {

// Plays the desktop for the shell's commands and tasks. The thread that made it stands for the
// main thread (`set_main_thread` moves that role). Posted jobs from other threads either run at
// once on the posting thread (`inline_posts`, the default: simple tests) or wait for
// `run_posted()` (tests that check what happens before the main thread gets to them). All state
// is behind one lock, so tests may read it from any thread; no job or handler runs under it.
class FakeShellDesktop final : public Desktop {
 public:
  struct Window {
    WindowSettings settings;
    bool shown = false;
    bool hidden = false;
    bool focused = false;
    bool unminimized = false;
    std::optional<bool> keep_above;
    bool destroyed = false;
    std::optional<std::array<double, 4>> rect;  // x, y, width, height as last set
    // What window_facts answers (none: facts with every query failed). Showing or hiding
    // leaves it alone: the test says what the window system reports.
    std::optional<WindowFacts> facts;
  };
  struct Emitted {
    std::string event;
    nlohmann::json payload;
  };
  struct Tray {
    TrayMenu menu;
    std::string title;
  };
  struct Overlay {
    std::string label;
    bool ring = false;
    int ring_px = 0;
  };

  FakeShellDesktop() : main_thread_(std::this_thread::get_id()) {}

  // --- what the test sets ------------------------------------------------------------------
  void set_main_thread(std::thread::id id);
  // True: a job posted from another thread runs at once on that thread; false: it is queued.
  void set_inline_posts(bool on);
  // Runs the queued jobs in order, including those they post, on the calling thread; gives how
  // many ran.
  int run_posted();
  std::size_t posted_waiting() const;
  // From now on post answers false and drops the job, as when the event loop is gone; queued
  // jobs are dropped unrun.
  void close_loop();
  // The facts window_facts answers for a window (it must exist).
  void set_window_facts(std::string_view label, WindowFacts facts);
  void set_monitors(Result<std::vector<Monitor>> monitors);
  // Scripted answers. The picker's answer goes to `done` at once unless `hold_pick` is set, in
  // which case `finish_pick` delivers it later.
  void set_pick_answer(std::optional<std::string> folder);
  void set_hold_pick(bool hold);
  bool finish_pick(std::optional<std::string> folder);
  void set_autostart_answer(Result<void> answer);
  void set_open_url_answer(Result<void> answer);
  void set_hotkey_answer(Result<void> answer);
  void set_tray_answer(Result<void> answer);
  // Presses of the tray and the hot key, as the desktop would deliver them.
  void click_tray(const std::string& id);
  void press_hotkey(KeyState state);

  // --- what the test reads -----------------------------------------------------------------
  std::optional<Window> window(std::string_view label) const;
  std::vector<Emitted> emitted() const;
  std::vector<Emitted> emitted(std::string_view event) const;
  void clear_emitted();
  std::vector<Tray> trays() const;  // every set_tray call in order
  std::optional<Tray> tray() const;  // the last
  bool hotkey_registered() const;
  int hotkey_registrations() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> pick_titles() const;
  int autostart_calls() const;
  std::vector<Overlay> overlays() const;
  std::vector<int> quits() const;
  int restarts() const;
  // Every Desktop call by name, in order ("show_window main", "post", ...).
  std::vector<std::string> calls() const;

  // --- Desktop -----------------------------------------------------------------------------
  bool on_main_thread() const override;
  bool post(MainThreadJob job) override;
  Result<void> create_window(const WindowSettings& settings) override;
  bool window_exists(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> unminimize_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> set_keep_above(std::string_view label, bool above) override;
  Result<void> set_window_rect(std::string_view label, double x, double y, double width,
                               double height) override;
  Result<void> destroy_window(std::string_view label) override;
  Result<void> make_overlay(std::string_view label, bool ring, int ring_px) override;
  std::optional<WindowFacts> window_facts(std::string_view label) const override;
  Result<std::vector<Monitor>> monitors() const override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Result<void> set_tray(const TrayMenu& menu, std::string_view title) override;
  void on_tray_click(std::function<void(const std::string& id)> handler) override;
  Result<void> register_hotkey(std::function<void(KeyState)> handler) override;
  void unregister_hotkey() override;
  Result<void> open_url(std::string_view url) override;
  void pick_folder(std::string_view title,
                   std::function<void(std::optional<std::string>)> done) override;
  Result<void> enable_autostart() override;
  void quit(int code) override;
  void restart() override;

 private:
  // A live (not destroyed) window by label; the lock must be held.
  Window* live(std::string_view label);
  const Window* live(std::string_view label) const;
  Result<void> on_window(std::string_view call, std::string_view label,
                         const std::function<void(Window&)>& change);

  mutable std::mutex mu_;
  std::thread::id main_thread_;
  bool inline_posts_ = true;
  bool closed_ = false;
  FakeMainThreadDispatcher queue_;  // the jobs posted from other threads, in order
  std::vector<std::string> order_;  // labels in the order made, destroyed ones included
  std::map<std::string, Window, std::less<>> windows_;
  Result<std::vector<Monitor>> monitors_ = std::vector<Monitor>{Monitor{0, 0, 1920, 1080, 1, true}};
  std::vector<Emitted> emitted_;
  std::vector<Tray> trays_;
  Result<void> tray_answer_;
  std::function<void(const std::string&)> tray_handler_;
  std::function<void(KeyState)> hotkey_handler_;
  Result<void> hotkey_answer_;
  int hotkey_registrations_ = 0;
  std::vector<std::string> opened_urls_;
  Result<void> open_url_answer_;
  std::optional<std::string> pick_answer_;
  bool hold_pick_ = false;
  std::function<void(std::optional<std::string>)> pending_pick_;
  std::vector<std::string> pick_titles_;
  Result<void> autostart_answer_;
  int autostart_calls_ = 0;
  std::vector<Overlay> overlays_;
  std::vector<int> quits_;
  int restarts_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace marn
