#pragma once

// An own-windows answer for tests.

#include <atomic>
#include <mutex>
#include <vector>

#include "core/screen/own_windows.hpp"

namespace marn {

// OwnWindows for tests: answers what the test set and counts the questions.
class FakeOwnWindows final : public OwnWindows {
 public:
  std::vector<DesktopRect> own_window_rects() override {
    std::lock_guard lock(mu_);
    ++rect_calls_;
    return rects_;
  }
  bool app_has_focus() override {
    std::lock_guard lock(mu_);
    ++focus_calls_;
    return focus_;
  }

  void set_rects(std::vector<DesktopRect> rects) {
    std::lock_guard lock(mu_);
    rects_ = std::move(rects);
  }
  void set_focus(bool focus) {
    std::lock_guard lock(mu_);
    focus_ = focus;
  }
  int rect_calls() const {
    std::lock_guard lock(mu_);
    return rect_calls_;
  }
  int focus_calls() const {
    std::lock_guard lock(mu_);
    return focus_calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<DesktopRect> rects_;
  bool focus_ = false;
  int rect_calls_ = 0;
  int focus_calls_ = 0;
};

}  // namespace marn
