#pragma once

// Sleeping until a deadline, or until a stop, whichever comes first.
//
//   for (;;) {
//     send_ping();
//     if (!co_await sleep_for(20s, stop)) co_return;   // stopped
//   }

#include "core/base/async/flag.hpp"

namespace marn {

// True when the deadline came, false when the stop came first (or had already come).
Task<bool> sleep_until(Deadline d, StopSignal stop);
Task<bool> sleep_for(SteadyClock::duration d, StopSignal stop);

// Without a stop: always true.
Task<bool> sleep_until(Deadline d);
Task<bool> sleep_for(SteadyClock::duration d);

}  // namespace marn
