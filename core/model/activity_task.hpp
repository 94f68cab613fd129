#pragma once

// Appending an activity line from a task, on the blocking pool.

#include "core/base/async/blocking.hpp"
#include "core/base/async/task.hpp"
#include "core/model/activity_log.hpp"

namespace marn {

// Appends `event` from a task without blocking the runtime thread: the write runs on `pool`. A
// pool that is already shutting down drops the line, like any other failed append.
Task<void> record_activity_on(BlockingPool& pool, ActivityLog log, ActivityEvent event);

}  // namespace marn
