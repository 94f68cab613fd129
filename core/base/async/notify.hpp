#pragma once

// A notification with one stored permit: `notify_one()` wakes one waiting task, or, when none
// waits, is remembered once for the next wait. Several notifications before a wait count as
// one. A handle: copies share one notification. Safe to use from any thread.
//
//   Notify settings_changed;
//   settings_changed.notify_one();                            // after a saved change
//   auto got = co_await next_of(settings_changed, stop);      // value: a change happened
//   if (got.stopped()) co_return;

#include <memory>
#include <mutex>

#include "core/base/async/flag.hpp"

namespace marn {

namespace detail {

struct PickAccess;

class NotifyState final : public WaitSource {
 public:
  void notify_one();
  void close();
  bool closed() const;
  std::optional<Next<Ok>> try_take();

  bool arm(const std::shared_ptr<Waiter>& w, int index) override;
  void disarm(const Waiter* w) override;
  void pass_on() override;

 private:
  mutable std::mutex m_;
  bool permit_ = false;
  bool closed_ = false;
  WaiterList waiters_;
};

Task<Next<Ok>> wait_notify(std::shared_ptr<NotifyState> state, WaitLimits limits);

}  // namespace detail

class Notify {
 public:
  Notify() : state_(std::make_shared<detail::NotifyState>()) {}

  void notify_one() const { state_->notify_one(); }
  // Wakes every waiter with closed; a permit stored before the close is still taken first.
  void close() const { state_->close(); }
  bool closed() const { return state_->closed(); }

 private:
  template <class... L>
  friend Task<Next<Ok>> next_of(const Notify& n, const L&... limits);
  friend struct detail::PickAccess;
  std::shared_ptr<detail::NotifyState> state_;
};

// Takes the permit, waiting for one.
template <class... L>
Task<Next<Ok>> next_of(const Notify& n, const L&... limits) {
  return detail::wait_notify(n.state_, make_limits(limits...));
}

}  // namespace marn
