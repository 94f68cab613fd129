#pragma once

// Starting a task that nobody awaits, with its end never lost.
//
// Every spawned task gets a completion handler: an exception that escapes it is written to
// standard error ("vantrel-marn: task ... ended with an exception: ...") and counted, and the
// returned flag is set when the task ends, however it ends (also when its executor's context
// is destroyed with the task still waiting).
//
//   Flag ended = spawn(ex, keepalive_task(stop), "keepalive");
//   ...
//   stop.request_stop();
//   co_await next_of(ended, deadline(5s));

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/async/flag.hpp"

namespace marn {

namespace detail {

// What a runtime learns of the tasks it spawned.
struct TaskTracker {
  std::atomic<std::uint64_t> escaped{0};
  std::mutex m;
  std::condition_variable cv;
  std::size_t live = 0;
};

Flag spawn_tracked(const Executor& ex, Task<void> task, std::string name, std::shared_ptr<TaskTracker> tracker);

}  // namespace detail

Flag spawn(const Executor& ex, Task<void> task, std::string name);

// Exceptions that escaped spawned tasks in this process so far.
std::uint64_t escaped_task_exceptions();

}  // namespace marn
