#include "core/model/activity_task.hpp"

#include <utility>

namespace marn {

Task<void> record_activity_on(BlockingPool& pool, ActivityLog log, ActivityEvent event) {
  try {
    // g++ 12 destroys a closure made inside a co_await expression twice: build it first.
    auto job = [log = std::move(log), event = std::move(event)]() mutable { record_activity(log, std::move(event)); };
    co_await run_blocking(pool, std::move(job));
  } catch (const BlockingWorkDropped&) {
    // The app is shutting down; the line is lost like any failed append.
  }
}

}  // namespace marn
