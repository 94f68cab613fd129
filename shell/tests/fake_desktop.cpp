#include "shell/tests/fake_desktop.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace marn {

void FakeDesktop::set_main_thread(std::thread::id id) {
  std::lock_guard lock(mu_);
  main_thread_ = id;
}

void FakeDesktop::set_inline_posts(bool on) {
  std::lock_guard lock(mu_);
  inline_posts_ = on;
}

int FakeDesktop::run_posted() {
  int ran = 0;
  for (;;) {
    MainThreadJob job;
    {
      std::lock_guard lock(mu_);
      if (posted_.empty()) return ran;
      job = std::move(posted_.front());
      posted_.pop_front();
    }
    job();
    ++ran;
  }
}

std::size_t FakeDesktop::posted_waiting() const {
  std::lock_guard lock(mu_);
  return posted_.size();
}

void FakeDesktop::close_loop() {
  std::deque<MainThreadJob> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(posted_);
}

void FakeDesktop::set_window_facts(std::string_view label, WindowFacts facts) {
  std::lock_guard lock(mu_);
  if (auto* w = live(label)) w->facts = facts;
}

void FakeDesktop::set_monitors(Result<std::vector<Monitor>> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

void FakeDesktop::set_pick_answer(std::optional<std::string> folder) {
  std::lock_guard lock(mu_);
  pick_answer_ = std::move(folder);
}

void FakeDesktop::set_hold_pick(bool hold) {
  std::lock_guard lock(mu_);
  hold_pick_ = hold;
}

bool FakeDesktop::finish_pick(std::optional<std::string> folder) {
  std::function<void(std::optional<std::string>)> done;
  {
    std::lock_guard lock(mu_);
    done = std::exchange(pending_pick_, nullptr);
  }
  if (!done) return false;
  done(std::move(folder));
  return true;
}

void FakeDesktop::set_autostart_answer(Result<void> answer) {
  std::lock_guard lock(mu_);
  autostart_answer_ = std::move(answer);
}

void FakeDesktop::set_open_url_answer(Result<void> answer) {
  std::lock_guard lock(mu_);
  open_url_answer_ = std::move(answer);
}

void FakeDesktop::set_hotkey_answer(Result<void> answer) {
  std::lock_guard lock(mu_);
  hotkey_answer_ = std::move(answer);
}

void FakeDesktop::set_tray_answer(Result<void> answer) {
  std::lock_guard lock(mu_);
  tray_answer_ = std::move(answer);
}

void FakeDesktop::click_tray(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mu_);
    handler = tray_handler_;
  }
  if (handler) handler(id);
}

void FakeDesktop::press_hotkey(KeyState state) {
  std::function<void(KeyState)> handler;
  {
    std::lock_guard lock(mu_);
    handler = hotkey_handler_;
  }
  if (handler) handler(state);
}

std::optional<FakeDesktop::Window> FakeDesktop::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeDesktop::Emitted> FakeDesktop::emitted() const {
  std::lock_guard lock(mu_);
  return emitted_;
}

std::vector<FakeDesktop::Emitted> FakeDesktop::emitted(std::string_view event) const {
  std::lock_guard lock(mu_);
  std::vector<Emitted> out;
  for (const auto& e : emitted_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

void FakeDesktop::clear_emitted() {
  std::lock_guard lock(mu_);
  emitted_.clear();
}

std::vector<FakeDesktop::Tray> FakeDesktop::trays() const {
  std::lock_guard lock(mu_);
  return trays_;
}

std::optional<FakeDesktop::Tray> FakeDesktop::tray() const {
  std::lock_guard lock(mu_);
  if (trays_.empty()) return std::nullopt;
  return trays_.back();
}

bool FakeDesktop::hotkey_registered() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(hotkey_handler_);
}

int FakeDesktop::hotkey_registrations() const {
  std::lock_guard lock(mu_);
  return hotkey_registrations_;
}

std::vector<std::string> FakeDesktop::opened_urls() const {
  std::lock_guard lock(mu_);
  return opened_urls_;
}

std::vector<std::string> FakeDesktop::pick_titles() const {
  std::lock_guard lock(mu_);
  return pick_titles_;
}

int FakeDesktop::autostart_calls() const {
  std::lock_guard lock(mu_);
  return autostart_calls_;
}

std::vector<FakeDesktop::Overlay> FakeDesktop::overlays() const {
  std::lock_guard lock(mu_);
  return overlays_;
}

std::vector<int> FakeDesktop::quits() const {
  std::lock_guard lock(mu_);
  return quits_;
}

int FakeDesktop::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

std::vector<std::string> FakeDesktop::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// --- Desktop ---------------------------------------------------------------------------------

bool FakeDesktop::on_main_thread() const {
  std::lock_guard lock(mu_);
  return std::this_thread::get_id() == main_thread_;
}

bool FakeDesktop::post(MainThreadJob job) {
  bool run_now = false;
  {
    std::lock_guard lock(mu_);
    calls_.emplace_back("post");
    if (closed_) return false;
    run_now = inline_posts_ || std::this_thread::get_id() == main_thread_;
    if (!run_now) posted_.push_back(std::move(job));
  }
  if (run_now) job();
  return true;
}

Result<void> FakeDesktop::create_window(const WindowSettings& settings) {
  std::lock_guard lock(mu_);
  calls_.push_back("create_window " + settings.label);
  if (live(settings.label)) return Error(fmt::format("a window labelled {} exists", settings.label));
  Window w;
  w.settings = settings;
  windows_.insert_or_assign(settings.label, std::move(w));
  order_.push_back(settings.label);
  return {};
}

bool FakeDesktop::window_exists(std::string_view label) const {
  std::lock_guard lock(mu_);
  return live(label) != nullptr;
}

std::vector<std::string> FakeDesktop::window_labels() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& label : order_) {
    if (live(label) && std::find(out.begin(), out.end(), label) == out.end()) out.push_back(label);
  }
  return out;
}

Result<void> FakeDesktop::show_window(std::string_view label) {
  return on_window("show_window", label, [](Window& w) {
    w.shown = true;
    w.hidden = false;
  });
}

Result<void> FakeDesktop::hide_window(std::string_view label) {
  return on_window("hide_window", label, [](Window& w) {
    w.hidden = true;
    w.shown = false;
  });
}

Result<void> FakeDesktop::unminimize_window(std::string_view label) {
  return on_window("unminimize_window", label, [](Window& w) { w.unminimized = true; });
}

Result<void> FakeDesktop::focus_window(std::string_view label) {
  return on_window("focus_window", label, [](Window& w) { w.focused = true; });
}

Result<void> FakeDesktop::set_keep_above(std::string_view label, bool above) {
  return on_window("set_keep_above", label, [above](Window& w) { w.keep_above = above; });
}

Result<void> FakeDesktop::set_window_rect(std::string_view label, double x, double y, double width,
                                          double height) {
  return on_window("set_window_rect", label, [&](Window& w) {
    w.rect = std::array<double, 4>{x, y, width, height};
  });
}

Result<void> FakeDesktop::destroy_window(std::string_view label) {
  return on_window("destroy_window", label, [](Window& w) { w.destroyed = true; });
}

Result<void> FakeDesktop::make_overlay(std::string_view label, bool ring, int ring_px) {
  return on_window("make_overlay", label, [&](Window&) {
    overlays_.push_back(Overlay{std::string(label), ring, ring_px});
  });
}

std::optional<WindowFacts> FakeDesktop::window_facts(std::string_view label) const {
  std::lock_guard lock(mu_);
  const auto* w = live(label);
  if (!w) return std::nullopt;
  return w->facts.value_or(WindowFacts{});
}

Result<std::vector<Monitor>> FakeDesktop::monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

void FakeDesktop::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  calls_.push_back("emit " + std::string(event));
  emitted_.push_back(Emitted{std::string(event), payload});
}

Result<void> FakeDesktop::set_tray(const TrayMenu& menu, std::string_view title) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("set_tray");
  if (!tray_answer_) return tray_answer_;
  trays_.push_back(Tray{menu, std::string(title)});
  return {};
}

void FakeDesktop::on_tray_click(std::function<void(const std::string& id)> handler) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("on_tray_click");
  tray_handler_ = std::move(handler);
}

Result<void> FakeDesktop::register_hotkey(std::function<void(KeyState)> handler) {
  std::lock_guard lock(mu_);
  calls_.emplace_back("register_hotkey");
  if (!hotkey_answer_) return hotkey_answer_;
  hotkey_handler_ = std::move(handler);
  ++hotkey_registrations_;
  return {};
}

void FakeDesktop::unregister_hotkey() {
  std::lock_guard lock(mu_);
  calls_.emplace_back("unregister_hotkey");
  hotkey_handler_ = nullptr;
}

Result<void> FakeDesktop::open_url(std::string_view url) {
  std::lock_guard lock(mu_);
  calls_.push_back("open_url " + std::string(url));
  if (!open_url_answer_) return open_url_answer_;
  opened_urls_.emplace_back(url);
  return {};
}

void FakeDesktop::pick_folder(std::string_view title,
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

Result<void> FakeDesktop::enable_autostart() {
  std::lock_guard lock(mu_);
  calls_.emplace_back("enable_autostart");
  ++autostart_calls_;
  return autostart_answer_;
}

void FakeDesktop::quit(int code) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("quit {}", code));
  quits_.push_back(code);
}

void FakeDesktop::restart() {
  std::lock_guard lock(mu_);
  calls_.emplace_back("restart");
  ++restarts_;
}

// --- helpers ---------------------------------------------------------------------------------

FakeDesktop::Window* FakeDesktop::live(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.destroyed) return nullptr;
  return &it->second;
}

const FakeDesktop::Window* FakeDesktop::live(std::string_view label) const {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second.destroyed) return nullptr;
  return &it->second;
}

Result<void> FakeDesktop::on_window(std::string_view call, std::string_view label,
                                    const std::function<void(Window&)>& change) {
  std::lock_guard lock(mu_);
  calls_.push_back(fmt::format("{} {}", call, label));
  auto* w = live(label);
  if (!w) return Error(fmt::format("no window labelled {}", label));
  change(*w);
  return {};
}


}  // namespace marn
