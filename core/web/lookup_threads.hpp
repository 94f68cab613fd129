#pragma once

// Threads of their own for name lookups. A lookup can't be interrupted, and one behind a name
// server that never answers holds its thread long past its caller's limit; on the blocking pool
// a few of those would stall file work and the activity log. Here at most a fixed number run at
// once; one beyond that waits its turn, and is dropped unrun when its caller's limit passed
// while it waited. Threads start when work comes and end when none is left.
//
//   proxy_lookup_threads().post([tx] { tx.send(lookup()); }, deadline(10s), stop);

#include <cstddef>
#include <functional>
#include <memory>

#include "core/base/async/deadline.hpp"
#include "core/base/async/flag.hpp"

namespace marn {

class LookupThreads {
 public:
  explicit LookupThreads(std::size_t max_threads);
  // Jobs already posted still run (or are dropped at their limit); their threads end after.
  ~LookupThreads();
  LookupThreads(const LookupThreads&) = delete;
  LookupThreads& operator=(const LookupThreads&) = delete;

  // Any thread. `job` runs on one of the threads unless `limit` passes or `stop` is requested
  // before its turn comes; a dropped job is destroyed unrun.
  void post(std::function<void()> job, Deadline limit, StopSignal stop);

  // How many threads run now (for tests).
  std::size_t running() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process's threads for the lookups of the home-internet proxy and the browser's proxy: 32.
LookupThreads& proxy_lookup_threads();

}  // namespace marn
