#include "core/web/lookup_threads.hpp"

#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace marn {

struct LookupThreads::Impl {
  struct Job {
    std::function<void()> fn;
    Deadline limit;
    StopSignal stop;
  };
  std::size_t max_threads = 1;
  mutable std::mutex mu;
  std::deque<Job> queue;
  std::size_t running = 0;

  // The next job still wanted, or nothing (and the thread then ends).
  std::optional<Job> next() {
    std::lock_guard lock(mu);
    while (!queue.empty()) {
      Job job = std::move(queue.front());
      queue.pop_front();
      if (job.limit.passed() || job.stop.stopped()) continue;
      return job;
    }
    --running;
    return std::nullopt;
  }
};

LookupThreads::LookupThreads(std::size_t max_threads) : impl_(std::make_shared<Impl>()) {
  impl_->max_threads = max_threads == 0 ? 1 : max_threads;
}

LookupThreads::~LookupThreads() = default;

void LookupThreads::post(std::function<void()> job, Deadline limit, StopSignal stop) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->queue.push_back(Impl::Job{std::move(job), limit, std::move(stop)});
    if (impl_->running >= impl_->max_threads) return;
    ++impl_->running;
  }
  // Detached: a lookup that hangs must not hold up whoever ends the program.
  std::thread([impl = impl_] {
    while (auto job = impl->next()) {
      try {
        job->fn();
      } catch (...) {
        // A job reports its own failures; nothing may end the thread early.
      }
    }
  }).detach();
}

std::size_t LookupThreads::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

LookupThreads& proxy_lookup_threads() {
  // Never destroyed: lookups may still run while the program ends.
  static LookupThreads* threads = new LookupThreads(32);
  return *threads;
}

}  // namespace marn
