#pragma once

// A main-thread dispatcher for tests that runs the queued jobs by hand.

#include <deque>
#include <mutex>

#include "core/app/main_thread_dispatcher.hpp"

namespace marn {

// A MainThreadDispatcher for tests that plays the main thread by hand: dispatch queues the job
// (or refuses it once `close` has been called, as when the event loop is gone), and the test runs
// the queued jobs with `run_all`, on whatever thread it wants to stand for the main thread.
class FakeMainThreadDispatcher final : public MainThreadDispatcher {
 public:
  bool dispatch(MainThreadJob job) override {
    std::lock_guard lock(mu_);
    ++dispatched_;
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    return true;
  }

  // Runs the queued jobs in order, including those they queue; gives how many ran.
  int run_all() {
    int ran = 0;
    for (;;) {
      MainThreadJob job;
      {
        std::lock_guard lock(mu_);
        if (jobs_.empty()) return ran;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      ++ran;
    }
  }
  // From now on every dispatch answers false; queued jobs are dropped unrun.
  void close() {
    std::deque<MainThreadJob> dropped;
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(jobs_);
  }
  int dispatched() const {
    std::lock_guard lock(mu_);
    return dispatched_;
  }
  std::size_t queued() const {
    std::lock_guard lock(mu_);
    return jobs_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<MainThreadJob> jobs_;
  bool closed_ = false;
  int dispatched_ = 0;
};

}  // namespace marn
