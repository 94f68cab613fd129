#include "shell/tests/fake_desktop.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace marn {

void FakeShellDesktop::set_main_thread(std::thread::id id) {
  std::lock_guard lock(mu_);
  main_thread_ = id;
}

void FakeShellDesktop::set_inline_posts(bool on) {
  std::lock_guard lock(mu_);
  inline_posts_ = on;
}

int FakeShellDesktop::run_posted() { return queue_.run_all(); }

std::size_t FakeShellDesktop::posted_waiting() const { return queue_.queued(); }

void FakeShellDesktop::close_loop() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  queue_.close();
}

void FakeShellDesktop::set_window_facts(std::string_view label, WindowFacts facts) {
  std::lock_guard lock(mu_);
  if (auto* w = live(label)) w->facts = facts;
}

void FakeShellDesktop::set_monitors(Result<std::vector<Monitor>> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

void FakeShellDesktop::set_pick_answer(std::optional<std::string> folder) {
  std::lock_guard lock(mu_);
  pick_answer_ = std::move(folder);
}

void FakeShellDesktop::set_hold_pick(bool hold) {
  std::lock_guard lock(mu_);
  hold_pick_ = hold;
}

bool FakeShellDesktop::finish_pick(std::optional<std::string> folder) {
  std::function<void(std::optional<std::string>)> done;
  {
    std::lock_guard lock(mu_);
    done = std::exchange(pending_pick_, nullptr);
  }
  if (!done) return false;
  done(std::move(folder));
  return true;
}

void FakeShellDesktop::set_autostart_answer(Result<void> answer) {
  std::lock_guard lock(mu_);
  autostart_answer_ = std::move(answer);
}

void FakeShellDesktop::set_open_url_answer(Result<void> answer) {
  std::lock_guard lock(mu_);
  open_url_answer_ = std::move(answer);
}

void FakeShellDesktop::set_hotkey_answer(Result<void> answer) {
  std::lock_guard lock(mu_);
  hotkey_answer_ = std::move(answer);
}

void FakeShellDesktop::set_tray_answer(Result<void> answer) {
  std::lock_guard lock(mu_);
  tray_answer_ = std::move(answer);
}

void FakeShellDesktop::click_tray(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    handler = tray_handler_;
  }
  if (handler) handler(id);
}

void FakeShellDesktop::press_hotkey(KeyState state) {
  std::function<void(KeyState)> handler;
  {
    std::lock_guard lock(mu_);
    handler = hotkey_handler_;
  }
  if (handler) handler(state);
}

std::optional<FakeShellDesktop::Window> FakeShellDesktop::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeShellDesktop::Emitted> FakeShellDesktop::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::vector<FakeShellDesktop::Emitted> FakeShellDesktop::emitted(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::vector<Emitted> out;
  for (const auto& e : emitted_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

void FakeShellDesktop::clear_emitted() {
  std::lock_guard lock(mu_);
  emitted_.clear();
}

std::vector<FakeShellDesktop::Tray> FakeShellDesktop::trays() const {
  std::lock_guard lock(mu_);
  return trays_;
}

std::optional<FakeShellDesktop::Tray> FakeShellDesktop::tray() const {
  std::lock_guard lock(mu_);
  if (trays_.empty()) return std::nullopt;
  return trays_.back();
}

bool FakeShellDesktop::hotkey_registered() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(hotkey_handler_);
}

int FakeShellDesktop::hotkey_registrations() const {
  std::lock_guard lock(mu_);
  return hotkey_registrations_;
}

std::vector<std::string> FakeShellDesktop::opened_urls() const {
  std::lock_guard lock(mu_);
  return opened_urls_;
}

std::vector<std::string> FakeShellDesktop::pick_titles() const {
  std::lock_guard lock(mu_);
  return pick_titles_;
}

int FakeShellDesktop::autostart_calls() const {
  std::lock_guard lock(mu_);
  return autostart_calls_;
}

std::vector<FakeShellDesktop::Overlay> FakeShellDesktop::overlays() const {
  std::lock_guard lock(mu_);
  return overlays_;
}

std::vector<int> FakeShellDesktop::quits() const {
  std::lock_guard lock(mu_);
  return quits_;
}

int FakeShellDesktop::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

std::vector<std::string> FakeShellDesktop::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// --- Desktop ---------------------------------------------------------------------------------

bool FakeShellDesktop::on_main_thread() const {
  std::lock_guard lock(mu_);
  return std::this_thread::get_id() == main_thread_;
}

bool FakeShellDesktop::post(MainThreadJob job) {
  bool run_now = false;
  {
    std::lock_guard lock(mu_);
    calls_.emplace_back("post");
    if (closed_) return false;
    run_now = inline_posts_ || std::this_thread::get_id() == main_thread_;
  }
  if (!run_now) return queue_.dispatch(std::move(job));
  job();
  return true;
}

Result<void> FakeShellDesktop::create_window(const WindowSettings& settings) {
  std::lock_guard lock(mu_);
  calls_.push_back("create_window " + settings.label);
  if (live(settings.label)) return Error(fmt::format("a window labelled {} exists", settings.label));
  Window w;
  w.settings = settings;
  windows_.insert_or_assign(settings.label, std::move(w));
  order_.push_back(settings.label);
  return {};
}

bool FakeShellDesktop::window_exists(std::string_view label) const {
  std::lock_guard lock(mu_);
  return live(label) != nullptr;
}

std::vector<std::string> FakeShellDesktop::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& label : order_) {
    if (live(label) && std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
  }
  return out;
}

Result<void> FakeShellDesktop::show_window(std::string_view label) {
  return on_window("show_window", label, [](Window& w) {
    w.shown = true;
    w.hidden = false;
  });
}

Result<void> FakeShellDesktop::hide_window(std::string_view label) {
  return on_window("hide_window", label, [](Window& w) {
    w.hidden = true;
    w.shown = false;
  });
}

Result<void> FakeShellDesktop::unminimize_window(std::string_view label) {
  return on_window("unminimize_window", label, [](Window& w) { w.unminimized = true; });
}

Result<void> FakeShellDesktop::focus_window(std::string_view label) {
  return on_window("focus_window", label, [](Window& w) { w.focused = true; });
}

Result<void> FakeShellDesktop::set_keep_above(std::string_view label, bool above) {
  return on_window("set_keep_above", label, [above](Window& w) { w.keep_above = above; });
}

Result<void> FakeShellDesktop::set_window_rect(std::string_view label, double x, double y, double width,
                                          double height) {
  return on_window("set_window_rect", label, [&](Window& w) {
    w.rect = std::array<double, 4>{x, y, width, height};
  });
}

Result<void> FakeShellDesktop::destroy_window(std::string_view label) {
  return on_window("destroy_window", label, [](Window& w) { w.destroyed = true; });
}

Result<void> FakeShellDesktop::make_overlay(std::string_view label, bool ring, int ring_px) {
  return on_window("make_overlay", label, [&](Window&) {
    overlays_.push_back(Overlay{std::string(label), ring, ring_px});
  });
}

std::optional<WindowFacts> FakeShellDesktop::window_facts(std::string_view label) const {
  std::lock_guard lock(mu_);
  const auto* w = live(label);
  if (!w) return std::nullopt;
  return w->facts.value_or(WindowFacts{});
}

Result<std::vector<Monitor>> FakeShellDesktop::monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

void FakeShellDesktop::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mu_);
  calls_.push_back("emit " + std::string(event));
  emitted_.push_back(Emitted{std::string(event), nlohmann::json(payload)});
}

Result<void> FakeShellDesktop::set_tray(const TrayMenu& menu, std::string_view title) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("set_tray");
  if (!tray_answer_) return tray_answer_;
  trays_.push_back(Tray{menu, std::string(title)});
  return {};
}

void FakeShellDesktop::on_tray_click(std::function<void(const std::string& id)> handler) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("on_tray_click");
  tray_handler_ = std::move(handler);
}

Result<void> FakeShellDesktop::register_hotkey(std::function<void(KeyState)> handler) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("register_hotkey");
  if (!hotkey_answer_) return hotkey_answer_;
  hotkey_handler_ = std::move(handler);
  ++hotkey_registrations_;
  return {};
}

void FakeShellDesktop::unregister_hotkey() {
  std::lock_guard lock(mu_);
  calls_.emplace_back("unregister_hotkey");
  hotkey_handler_ = nullptr;
}

Result<void> FakeShellDesktop::open_url(std::string_view url) {
  std::lock_guard lock(mu_);
  calls_.push_back("open_url " + std::string(url));
  if (!open_url_answer_) return open_url_answer_;
  opened_urls_.emplace_back(url);
  return {};
}

void FakeShellDesktop::pick_folder(std::string_view title,
                              std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    calls_.emplace_back("pick_folder");
    pick_titles_.emplace_back(title);
    if (hold_pick_) {
      pending_pick_ = std::move(done);
      return;
    }
    answer = pick_answer_;
  }
  done(std::move(answer));
}

Result<void> FakeShellDesktop::enable_autostart() {
  std::lock_guard lock(mu_);
  calls_.emplace_back("enable_autostart");
  ++autostart_calls_;
  return autostart_answer_;
}

void FakeShellDesktop::quit(int code) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("quit {}", code));
  quits_.push_back(code);
}

void FakeShellDesktop::restart() {
  std::lock_guard lock(mu_);
  calls_.emplace_back("restart");
  ++restarts_;
}

// --- helpers ---------------------------------------------------------------------------------

FakeShellDesktop::Window* FakeShellDesktop::live(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.destroyed) return nullptr;
  return &it->second;
}

const FakeShellDesktop::Window* FakeShellDesktop::live(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.destroyed) return nullptr;
  return &it->second;
}

Result<void> FakeShellDesktop::on_window(std::string_view call, std::string_view label,
                                    const std::function<void(Window&)>& change) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("{} {}", call, label));
  auto* w = live(label);
  if (!w) return Error(fmt::format("no window labelled {}", label));
  change(*w);
  return {};
}


}  // namespace marn
