#pragma once

// A recording DesktopBackend for tests: answers what the test set, records every input job and
// every watch started and stopped. Safe from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/screen/desktop_backend.hpp"

namespace marn {

class FakeDesktop : public DesktopBackend {
 public:
  // ---- What the test sets (under the lock; change any time).
  void set_unsupported(std::optional<std::string> reason) { with([&] { unsupported_ = std::move(reason); }); }
  void set_permissions(DesktopPermissions p) { with([&] { permissions_ = p; }); }
  void set_displays(Result<std::vector<DisplayInfo>> d) { with([&] { displays_ = std::move(d); }); }
  void set_windows(Result<std::vector<WindowInfo>> w) { with([&] { windows_ = std::move(w); }); }
  void set_capture(Result<RgbaImage> image) { with([&] { capture_ = std::move(image); }); }
  void set_pointer(Result<PointerPosition> p) { with([&] { pointer_ = std::move(p); }); }
  void set_front_app(Result<FrontApp> f) { with([&] { front_app_ = std::move(f); }); }
  // The answer of every later input job; Ok by default.
  void set_input_result(Result<void> r) { with([&] { input_result_ = std::move(r); }); }
  // Whether start_input_watch gives a watch (true by default).
  void set_watch_available(bool available) { with([&] { watch_available_ = available; }); }

  // ---- What the test reads.
  std::vector<std::vector<InputStep>> input_jobs() const {
    std::lock_guard lock(mutex_);
    return input_jobs_;
  }
  std::vector<DisplayInfo> captured() const {
    std::lock_guard lock(mutex_);
    return captured_;
  }
  int permission_requests() const { return permission_requests_.load(); }
  int interrupts() const { return interrupts_.load(); }
  int watches_started() const { return watch_state_->started.load(); }
  int watches_stopped() const { return watch_state_->stopped.load(); }
  int watches_running() const { return watches_started() - watches_stopped(); }
  // The person touches the mouse or keyboard: the report of the last watch started, if any,
  // is called as the watch thread would.
  void person_input() {
    PersonInputReport report;
    with([&] { report = report_; });
    if (report) report();
  }

  // ---- DesktopBackend.
  std::optional<std::string> unsupported() override {
    std::lock_guard lock(mutex_);
    return unsupported_;
  }
  DesktopPermissions permissions() override {
    std::lock_guard lock(mutex_);
    return permissions_;
  }
  Result<void> request_permissions() override {
    ++permission_requests_;
    return Ok{};
  }
  Result<std::vector<DisplayInfo>> displays() override {
    std::lock_guard lock(mutex_);
    return displays_;
  }
  Result<std::vector<WindowInfo>> windows() override {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  Result<RgbaImage> capture(const DisplayInfo& display) override {
    std::lock_guard lock(mutex_);
    captured_.push_back(display);
    return capture_;
  }
  Result<PointerPosition> pointer() override {
    std::lock_guard lock(mutex_);
    return pointer_;
  }
  Result<void> input(std::vector<InputStep> steps) override {
    std::lock_guard lock(mutex_);
    input_jobs_.push_back(std::move(steps));
    return input_result_;
  }
  void interrupt_input() override { ++interrupts_; }
  Result<FrontApp> front_app() override {
    std::lock_guard lock(mutex_);
    return front_app_;
  }
  std::unique_ptr<InputWatch> start_input_watch(PersonInputReport report) override {
    {
      std::lock_guard lock(mutex_);
      if (!watch_available_) return nullptr;
      report_ = std::move(report);
    }
    return std::make_unique<Watch>(watch_state_);
  }

 private:
  struct WatchState {
    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
  };
  // Shares the counters, so a watch that outlives the fake stays safe.
  class Watch : public InputWatch {
   public:
    explicit Watch(std::shared_ptr<WatchState> s) : state_(std::move(s)) { ++state_->started; }
    ~Watch() override { ++state_->stopped; }

   private:
    std::shared_ptr<WatchState> state_;
  };

  template <class F>
  void with(F&& f) {
    std::lock_guard lock(mutex_);
    f();
  }

  mutable std::mutex mutex_;
  std::optional<std::string> unsupported_;
  DesktopPermissions permissions_{PermissionState::granted, PermissionState::granted};
  Result<std::vector<DisplayInfo>> displays_{std::vector<DisplayInfo>{
      DisplayInfo{"Test Display", 0, 0, 0, 1920, 1080, 1.0f, true}}};
  Result<std::vector<WindowInfo>> windows_{std::vector<WindowInfo>{}};
  Result<RgbaImage> capture_{Error("couldn't capture the screen: no picture set")};
  Result<PointerPosition> pointer_{PointerPosition{0, 0}};
  Result<FrontApp> front_app_{Error("can't tell which app is in front")};
  Result<void> input_result_;
  bool watch_available_ = true;
  PersonInputReport report_;
  std::vector<std::vector<InputStep>> input_jobs_;
  std::vector<DisplayInfo> captured_;
  std::atomic<int> permission_requests_{0};
  std::atomic<int> interrupts_{0};
  std::shared_ptr<WatchState> watch_state_ = std::make_shared<WatchState>();
};

}  // namespace marn
