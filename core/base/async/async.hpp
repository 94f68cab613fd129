#pragma once

// The whole async toolkit: tasks and the runtime, the primitives tasks share, and the waits.
// Every wait ends on its source, a stop signal or a deadline, whichever comes first:
//
//   auto got = co_await next_of(inbox, stop, deadline(kSilenceLimit));
//   if (got.stopped()) co_return Outcome::stopped;
//   if (got.timed_out()) co_return Outcome::failed("no answer from the box (asleep or offline?)");

#include "core/base/async/blocking.hpp"
#include "core/base/async/credit.hpp"
#include "core/base/async/deadline.hpp"
#include "core/base/async/first_of.hpp"
#include "core/base/async/flag.hpp"
#include "core/base/async/next.hpp"
#include "core/base/async/notify.hpp"
#include "core/base/async/oneshot.hpp"
#include "core/base/async/queue.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/sleep.hpp"
#include "core/base/async/spawn.hpp"
#include "core/base/async/task.hpp"
#include "core/base/async/watch.hpp"
