#pragma once

// A value with a version, and the counter watch `Bump` built on it.
//
// A `Watch<T>` is a handle: copies share one value. Every change raises the version and wakes
// every receiver; a receiver waits for a version newer than the one it saw, so a receiver that
// missed several changes sees the newest value once. Safe to use from any thread; `modify`
// runs its function under the watch's lock, so it must be short and must not touch the watch.
//
//   Watch<ZozaStatus> status(ZozaStatus{});
//   auto rx = status.subscribe();                 // sees changes made from now on
//   status.modify([](ZozaStatus& s) { s.state = ZozaState::connecting; });
//   auto got = co_await next_of(rx, stop);        // the newest status, or stopped / closed
//
//   Bump approvals_changed;
//   auto seen = approvals_changed.subscribe();
//   approvals_changed.bump();                     // every receiver wakes and reads the real state
//   if (co_await next_of(seen, stop)) rebuild_menu();

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/base/async/flag.hpp"

namespace marn {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaiterList waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(state_->m);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->m);
    return state_->version;
  }

  // False once the watch is closed: a closed watch keeps its last value.
  bool set(T v) const {
    return modify([&](T& value) { value = std::move(v); });
  }

  // Runs `fn(value)` under the lock. When `fn` returns bool, false means "nothing changed":
  // the version stays and nobody wakes. False when the watch is closed or nothing changed.
  template <class Fn>
  bool modify(Fn&& fn) const {
    std::lock_guard lock(state_->m);
    if (state_->closed) return false;
    if constexpr (std::is_same_v<std::invoke_result_t<Fn&, T&>, bool>) {
      if (!fn(state_->value)) return false;
    } else {
      fn(state_->value);
    }
    ++state_->version;
    state_->waiters.wake_all();
    return true;
  }

  // Wakes every receiver; each sees a change it has not seen yet, then closed.
  void close() const {
    std::lock_guard lock(state_->m);
    state_->closed = true;
    state_->waiters.wake_all();
  }
  bool closed() const {
    std::lock_guard lock(state_->m);
    return state_->closed;
  }

  // A receiver that has seen the current version.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

// One task's view of a watch: the version it saw. Owned by that task; waits on it must not
// overlap.
template <class T>
class WatchReceiver final : public detail::WaitSource {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->m);
    seen_ = state_->version;
  }
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    state_ = o.state_;
    seen_ = o.seen_;
    return *this;
  }

  // The newest value, which now counts as seen.
  T current() {
    std::lock_guard lock(state_->m);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->m);
    return state_->version > seen_;
  }

  // The newest value when it is newer than the one seen, closed when the watch is closed and
  // nothing is left unseen, else nothing.
  std::optional<Next<T>> try_next() {
    std::lock_guard lock(state_->m);
    if (state_->version > seen_) {
      seen_ = state_->version;
      return Next<T>::with(state_->value);
    }
    if (state_->closed) return Next<T>::make(NextKind::closed);
    return std::nullopt;
  }

  bool arm(const std::shared_ptr<detail::Waiter>& w, int index) override {
    std::lock_guard lock(state_->m);
    if (state_->version > seen_ || state_->closed) return true;
    state_->waiters.add(w, index);
    return false;
  }
  void disarm(const detail::Waiter* w) override {
    std::lock_guard lock(state_->m);
    state_->waiters.remove(w);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

// Waits for a change newer than the receiver saw. The receiver is borrowed: await at once.
template <class T, class... L>
Task<Next<T>> next_of(WatchReceiver<T>& rx, const L&... limits) {
  return detail::wait_loop<T>(&rx, make_limits(limits...), [&rx] { return rx.try_next(); });
}

namespace detail {

template <class T, class Pred>
Task<Next<T>> wait_until_value(WatchReceiver<T>& rx, Pred pred, WaitLimits limits) {
  T v = rx.current();
  while (!pred(v)) {
    auto got = co_await wait_loop<T>(&rx, limits, [&rx] { return rx.try_next(); });
    if (!got) co_return got;
    v = std::move(*got);
  }
  co_return Next<T>::with(std::move(v));
}

}  // namespace detail

// Waits until the value satisfies `pred` (the current value counts) and yields that value.
template <class T, class Pred, class... L>
Task<Next<T>> wait_until(WatchReceiver<T>& rx, Pred pred, const L&... limits) {
  return detail::wait_until_value(rx, std::move(pred), make_limits(limits...));
}

// A counter watch: `bump()` wakes every receiver, which then reads the real state again.
// Receivers yield the count.
class Bump {
 public:
  Bump() : count_(0) {}
  void bump() const {
    count_.modify([](std::uint64_t& n) { ++n; });
  }
  std::uint64_t count() const { return count_.get(); }
  void close() const { count_.close(); }
  bool closed() const { return count_.closed(); }
  WatchReceiver<std::uint64_t> subscribe() const { return count_.subscribe(); }

 private:
  Watch<std::uint64_t> count_;
};

using BumpReceiver = WatchReceiver<std::uint64_t>;

}  // namespace marn
