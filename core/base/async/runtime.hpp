#pragma once

// The async runtime: one io_context run on one thread (the runtime thread), where every task
// of the app runs, and a blocking pool beside it.
//
// Created once at start-up and owned by the app; tests make their own. Every method may be
// called from any thread, except that shutdown and block_on must not be called from a task.
//
//   Runtime rt;
//   rt.spawn(zoza_task(core, rt.stop_signal()), "zoza");
//   auto n = block_on(rt, count_streams(), deadline(5s));   // from a plain thread or a test
//   ...
//   rt.shutdown(deadline(5s));   // ask every task to stop, wait, then force

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/base/async/blocking.hpp"
#include "core/base/async/spawn.hpp"

namespace marn {

class Runtime {
 public:
  static constexpr std::size_t kBlockingThreads = 8;

  explicit Runtime(std::size_t blocking_threads = kBlockingThreads);
  // Shuts down with a 5 s deadline if that was not done.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  BlockingPool& blocking() { return pool_; }

  // Asked first at shutdown; tasks that live as long as the app wait on it (or a child).
  const StopSignal& stop_signal() const { return stop_; }

  // Starts a task on the runtime thread; the flag is set when it ends.
  Flag spawn(Task<void> task, std::string name);

  template <class F>
  auto run_blocking(F fn) {
    return marn::run_blocking(pool_, std::move(fn));
  }
  template <class F>
  auto run_blocking_for(SteadyClock::duration limit, F fn) {
    return marn::run_blocking_for(pool_, limit, std::move(fn));
  }

  // Exceptions that escaped tasks spawned here.
  std::uint64_t escaped_exceptions() const;
  // Tasks spawned here that have not ended.
  std::size_t live_tasks() const;

  bool on_runtime_thread() const;

  // Forces: requests the stop, then stops the loop after the handler it runs now and lets each
  // pool thread end after its job. Tasks still waiting never resume; they are destroyed with the
  // runtime. Does not wait.
  void stop();
  // Waits for the runtime thread and the pool threads to end; true when they did by `d`.
  // Threads that did not are left to end alone; what they use stays alive until they do.
  bool join(Deadline d);
  // Asks, waits, forces: requests the stop, waits until every spawned task ended or `d`
  // passed, then stop() and join(d), the join given at least a second after the force.
  // True when everything ended in time.
  bool shutdown(Deadline d);

 private:
  struct Loop;
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<detail::TaskTracker> tracker_;
  StopSignal stop_;
  std::thread thread_;
  BlockingPool pool_;  // destroyed first: its jobs may still post to the loop
  bool shut_down_ = false;
};

namespace detail {

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, Ok, T>;

template <class T>
Task<void> settle_task(Task<T> task, OneShotSender<Settled<TaskValue<T>>> tx) {
  Settled<TaskValue<T>> s;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      s.value.emplace(Ok{});
    } else {
      s.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    s.error = std::current_exception();
  }
  tx.send(std::move(s));
}

}  // namespace detail

// Runs `task` on the runtime and blocks the calling thread for its result, up to the limits;
// exceptions of the task are rethrown here. On a time-out the task goes on running.
template <class T, class... L>
Next<detail::TaskValue<T>> block_on(Runtime& rt, Task<T> task, const L&... limits) {
  using V = detail::TaskValue<T>;
  if (rt.on_runtime_thread()) throw std::logic_error("block_on called on the runtime thread");
  auto ends = OneShot<detail::Settled<V>>::make();
  rt.spawn(detail::settle_task<T>(std::move(task), std::move(ends.first)), "block_on");
  auto got = ends.second.recv_blocking(limits...);
  if (!got) return Next<V>::make(got.kind());
  if (got->error) std::rethrow_exception(got->error);
  return Next<V>::with(std::move(*got->value));
}

}  // namespace marn
