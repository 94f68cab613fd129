#pragma once

// The watch on the person's own input during a screen session: XInput2 raw key presses, button
// presses and motion on a connection of its own, less the app's own synthetic events, reported
// through a callback (the person-input hook). Key presses and buttons (scrolling included) are
// reported at once, except modifier keys alone; movement once it adds up to 25 pixels within a
// second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/screen/desktop_backend.hpp"
#include "platform/linux/x11_own_events.hpp"

namespace marn::x11 {

// Adds up pointer movement (|dx| + |dy|, in screen pixels) within a window of about a second.
// The window is not moved by a report: after one, movements count from 0 until more than a
// second has passed since the window began. Safe from any thread.
class MovementCounter {
 public:
  static constexpr std::uint64_t kWindowMs = 1000;
  static constexpr std::int64_t kThreshold = 25;

  // Whether this movement reaches the threshold (and the person's input is to be reported).
  bool add(std::int64_t dx, std::int64_t dy, std::uint64_t now_ms);

 private:
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::uint64_t> window_start_{0};
};

// The one counter every watch thread shares; it lives for the whole process.
MovementCounter& movement_counter();

class X11InputWatch : public InputWatch {
 public:
  static constexpr const char* kThreadName = "marn-watch";
  static constexpr auto kStartLimit = std::chrono::seconds(5);
  static constexpr auto kStopLimit = std::chrono::seconds(2);

  using Report = std::function<void()>;

  // Starts the thread and waits (bounded) until it watches; null when it can't (no display, no
  // XInput2, the selection refused).
  static std::unique_ptr<X11InputWatch> start(const std::string& display,
                                              std::shared_ptr<OwnEventLog> own,
                                              Report report);
  // Wakes the thread through its event descriptor and waits at most kStopLimit for it.
  ~X11InputWatch() override;
  X11InputWatch(const X11InputWatch&) = delete;
  X11InputWatch& operator=(const X11InputWatch&) = delete;

  struct Shared;

 private:
  explicit X11InputWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace marn::x11
