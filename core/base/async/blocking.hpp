#pragma once

// The blocking pool, and running blocking work on it from a task.
//
// The runtime thread must never block, so file-system calls, HTTP calls, capture, encoding and
// waits on other threads run here. `run_blocking` resumes the awaiting task on its own
// executor when the work is done; exceptions of the work reach the awaiting task.
//
// The limited forms stop *waiting* at the limit and yield timed_out (or stopped), but the work
// itself can't be interrupted: it keeps running on the pool to its end, and its result is then
// dropped. Give such work its own limit where it can take one (a curl timeout, a poll timeout).
//
//   auto read = [path] { return read_file(path); };   // a local: see task.hpp on g++ 12
//   auto bytes = co_await run_blocking(pool, std::move(read));
//   auto shot = co_await run_blocking_for(pool, 5s, [&backend] { return backend.capture(); });
//   if (shot.timed_out()) co_return refuse("the screen could not be captured in time");

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/base/async/oneshot.hpp"

namespace marn {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Stops and joins the threads, waiting up to 10 s for the jobs that run; threads still busy
  // after that are left to finish alone, and clean up after themselves.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Any thread. Jobs queued when the pool stops are dropped without running.
  void post(std::function<void()> job);
  // Lets each thread end after its current job.
  void stop();
  // True when every thread ended by the deadline.
  bool join(Deadline d);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Thrown to the awaiting task when the pool stopped before the work ran.
class BlockingWorkDropped : public std::runtime_error {
 public:
  BlockingWorkDropped() : std::runtime_error("the blocking pool stopped before the work ran") {}
};

namespace detail {

template <class F>
using BlockingValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Ok, std::invoke_result_t<F&>>;

template <class V>
struct Settled {
  std::optional<V> value;
  std::exception_ptr error;
};

template <class F>
void post_settling(BlockingPool& pool, F fn, OneShotSender<Settled<BlockingValue<F>>> tx) {
  using V = BlockingValue<F>;
  struct Job {
    F fn;
    OneShotSender<Settled<V>> tx;
  };
  auto job = std::make_shared<Job>(Job{std::move(fn), std::move(tx)});
  pool.post([job] {
    Settled<V> s;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        job->fn();
        s.value.emplace(Ok{});
      } else {
        s.value.emplace(job->fn());
      }
    } catch (...) {
      s.error = std::current_exception();
    }
    job->tx.send(std::move(s));
  });
}

}  // namespace detail

// Work begun on the pool now and taken later, so the task goes on meanwhile (a read ahead, a
// write behind). Keep it until its result is taken: work still running on a resource the task
// drops must hold that resource itself.
template <class V>
class StartedWork {
 public:
  explicit StartedWork(OneShotReceiver<detail::Settled<V>> rx) : rx_(std::move(rx)) {}

  // The result when the work is done, without waiting; nothing while it runs (or once the pool
  // dropped it, which `take` then reports).
  std::optional<V> try_take() {
    auto got = rx_.try_recv();
    if (!got) return std::nullopt;
    return unwrap(std::move(*got));
  }
  // Waits for the result: closed when the pool dropped the work; stopped or timed_out at a
  // limit (the work goes on, see above). Exceptions of the work reach the caller.
  Task<Next<V>> take(WaitLimits limits = {}) {
    auto got = co_await rx_.recv(limits);
    if (!got) co_return Next<V>::make(got.kind());
    co_return Next<V>::with(unwrap(std::move(*got)));
  }

 private:
  static V unwrap(detail::Settled<V> s) {
    if (s.error) std::rethrow_exception(s.error);
    return std::move(*s.value);
  }
  OneShotReceiver<detail::Settled<V>> rx_;
};

template <class F>
StartedWork<detail::BlockingValue<F>> start_blocking(BlockingPool& pool, F fn) {
  auto ends = OneShot<detail::Settled<detail::BlockingValue<F>>>::make();
  detail::post_settling(pool, std::move(fn), std::move(ends.first));
  return StartedWork<detail::BlockingValue<F>>(std::move(ends.second));
}

namespace detail {

template <class F>
Task<Next<BlockingValue<F>>> run_blocking_limited(BlockingPool& pool, F fn, WaitLimits limits) {
  auto started = start_blocking(pool, std::move(fn));
  co_return co_await started.take(limits);
}

}  // namespace detail

// Runs `fn` on the pool and yields its result (nothing for a void `fn`).
template <class F>
auto run_blocking(BlockingPool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  WaitLimits none;
  auto got = co_await detail::run_blocking_limited(pool, std::move(fn), none);
  if (!got) throw BlockingWorkDropped();
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*got);
}

// Waits at most `limit` for the result: timed_out after that (the work goes on, see above);
// closed when the pool dropped the work. A void `fn` yields Ok.
template <class F>
Task<Next<detail::BlockingValue<F>>> run_blocking_for(BlockingPool& pool, SteadyClock::duration limit, F fn) {
  return detail::run_blocking_limited(pool, std::move(fn), make_limits(deadline(limit)));
}

// The same with a stop signal and/or a deadline.
template <class F, class... L>
Task<Next<detail::BlockingValue<F>>> run_blocking_until(BlockingPool& pool, F fn, const L&... limits) {
  return detail::run_blocking_limited(pool, std::move(fn), make_limits(limits...));
}

}  // namespace marn
