#pragma once

// The machinery under every primitive of the toolkit; code outside core/base/async uses the
// primitives, not this.
//
// A wait registers a `Waiter` with each source it waits on. A source that becomes ready fires
// its waiters; the first fire wins and the rest are ignored. Firing never hands over a value:
// the woken task takes it again under the source's lock, and waits again if another task took
// it first. That keeps every primitive usable after a wait loses to a timeout or a stop.
// Firing a coroutine's waiter posts its resumption to the coroutine's own executor, so a
// primitive can be fired from any thread and never runs a task inline.

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>
#include <memory>
#include <optional>

#include "core/base/async/deadline.hpp"
#include "core/base/async/task.hpp"

namespace marn::detail {

// What a wait ended with, besides the index of the source that fired.
constexpr int kTimedOut = -2;

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Wakes the wait with the source `index`; false when the wait had already been woken.
  virtual bool fire(int index) = 0;
};

// Something a task can wait on. Sources are borrowed for the wait and must outlive it.
class WaitSource {
 public:
  // Under the source's lock: true when ready now (nothing registered), else registers `w`.
  virtual bool arm(const std::shared_ptr<Waiter>& w, int index) = 0;
  virtual void disarm(const Waiter* w) = 0;
  // Called when a woken wait ends without taking what woke it (it was stopped or timed out):
  // a source that wakes one waiter at a time passes the wake to the next.
  virtual void pass_on() {}

 protected:
  ~WaitSource() = default;
};

// The waiters of one source, kept in arrival order. Not locked itself: the source's lock
// guards it.
class WaiterList {
 public:
  void add(std::shared_ptr<Waiter> w, int index);
  void remove(const Waiter* w);
  void wake_all();
  // Fires waiters in order until one takes the wake.
  void wake_one();
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::shared_ptr<Waiter> waiter;
    int index;
  };
  // A vector, not a deque: it allocates nothing until a waiter comes, and lists stay short;
  // every idle stream has several.
  std::vector<Entry> entries_;
};

struct Sources {
  static constexpr int kMax = 8;
  WaitSource* at[kMax] = {};
  int count = 0;
  void add(WaitSource* s) {
    if (s != nullptr) at[count++] = s;
  }
};

// Suspends until one source fires or the deadline passes; yields the index or kTimedOut.
// Throws boost::system::system_error (operation_aborted) when the task is cancelled.
Task<int> wait_any(Sources sources, std::optional<SteadyClock::time_point> at);

// The same for a plain thread, which blocks.
int wait_any_blocking(Sources sources, std::optional<SteadyClock::time_point> at);

}  // namespace marn::detail
