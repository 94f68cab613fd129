#pragma once

// A flag that is set once and can be awaited, and the stop signal built on it.
//
// Both are handles: copies share one flag, so a task can keep its copy while the owner of the
// work it belongs to goes away. Safe to use from any thread.
//
//   StopSignal stop;
//   StopSignal stream_stop = stop.child();   // stops with its parent, or on its own
//   runtime.spawn(serve(stream_stop), "serve");
//   ...
//   stop.request_stop();                     // every wait that takes `stop` or a child ends
//
//   if (!co_await sleep_for(1s, stop)) co_return;   // woken early by the stop

#include <memory>
#include <mutex>
#include <vector>

#include "core/base/async/deadline.hpp"
#include "core/base/async/next.hpp"
#include "core/base/async/task.hpp"
#include "core/base/async/waiter.hpp"

namespace marn {

namespace detail {

class FlagState final : public WaitSource {
 public:
  void set();
  bool is_set() const;
  // `child` is set when this flag is, and is not kept alive by it.
  void link(const std::shared_ptr<FlagState>& child);

  bool arm(const std::shared_ptr<Waiter>& w, int index) override;
  void disarm(const Waiter* w) override;

 private:
  mutable std::mutex m_;
  bool set_ = false;
  WaiterList waiters_;
  std::vector<std::weak_ptr<FlagState>> children_;
};

}  // namespace detail

class StopSignal;

// Set once, never cleared.
class Flag {
 public:
  Flag();

  void set() const { state_->set(); }
  bool is_set() const { return state_->is_set(); }

  detail::WaitSource& source() const { return *state_; }

 private:
  friend class StopSignal;
  std::shared_ptr<detail::FlagState> state_;
};

class StopSignal {
 public:
  StopSignal() = default;

  void request_stop() const { flag_.set(); }
  bool stopped() const { return flag_.is_set(); }

  // A new signal that stops when this one does, and can also be stopped alone.
  StopSignal child() const;

  // Ends only when the stop is requested.
  Task<void> wait() const;

  const Flag& flag() const { return flag_; }
  detail::WaitSource& source() const { return flag_.source(); }

 private:
  Flag flag_;
};

// The limits a wait takes: a stop signal and/or a deadline, in any order.
struct WaitLimits {
  std::optional<StopSignal> stop;
  std::optional<SteadyClock::time_point> at;
};

inline void add_limit(WaitLimits& l, const StopSignal& stop) { l.stop = stop; }
inline void add_limit(WaitLimits& l, Deadline d) { l.at = l.at && *l.at < d.at ? *l.at : d.at; }
inline void add_limit(WaitLimits& l, const WaitLimits& more) {
  if (more.stop) l.stop = more.stop;
  if (more.at) add_limit(l, Deadline{*more.at});
}

template <class... L>
WaitLimits make_limits(const L&... limits) {
  WaitLimits out;
  (add_limit(out, limits), ...);
  return out;
}

namespace detail {

// The loop under every receive: take what is there, else wait for the source, the stop or the
// deadline, and look again. `try_take()` yields std::optional<Next<V>>: a value or closed, or
// nothing yet. A stop wins over a waiting value, so a stopped task ends at once.
template <class V, class TryTake>
Task<Next<V>> wait_loop(WaitSource* source, WaitLimits limits, TryTake try_take) {
  for (;;) {
    if (limits.stop && limits.stop->stopped()) {
      if (source != nullptr) source->pass_on();
      co_return Next<V>::make(NextKind::stopped);
    }
    if (auto got = try_take()) co_return std::move(*got);
    if (limits.at && SteadyClock::now() >= *limits.at) {
      if (source != nullptr) source->pass_on();
      co_return Next<V>::make(NextKind::timed_out);
    }
    Sources sources;
    sources.add(source);
    if (limits.stop) sources.add(&limits.stop->source());
    co_await wait_any(sources, limits.at);
  }
}

// The same for a plain thread.
template <class V, class TryTake>
Next<V> wait_loop_blocking(WaitSource* source, const WaitLimits& limits, TryTake try_take) {
  for (;;) {
    if (limits.stop && limits.stop->stopped()) {
      if (source != nullptr) source->pass_on();
      return Next<V>::make(NextKind::stopped);
    }
    if (auto got = try_take()) return std::move(*got);
    if (limits.at && SteadyClock::now() >= *limits.at) {
      if (source != nullptr) source->pass_on();
      return Next<V>::make(NextKind::timed_out);
    }
    Sources sources;
    sources.add(source);
    if (limits.stop) sources.add(&limits.stop->source());
    wait_any_blocking(sources, limits.at);
  }
}

Task<Next<Ok>> wait_flag(Flag flag, WaitLimits limits);

}  // namespace detail

// Waits for the flag to be set; its value is Ok.
template <class... L>
Task<Next<Ok>> next_of(const Flag& flag, const L&... limits) {
  return detail::wait_flag(flag, make_limits(limits...));
}

}  // namespace marn
