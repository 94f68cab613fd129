#pragma once

// Deadlines for every wait of the toolkit. They run on the steady clock, so a change of the
// wall clock never shortens or stretches a wait.
//
//   auto got = co_await next_of(inbox, stop, deadline(20s));

#include <chrono>

namespace marn {

using SteadyClock = std::chrono::steady_clock;

struct Deadline {
  SteadyClock::time_point at;

  bool passed() const { return SteadyClock::now() >= at; }
  SteadyClock::duration remaining() const {
    auto now = SteadyClock::now();
    return at > now ? at - now : SteadyClock::duration::zero();
  }
};

// The moment `d` from now; a limit too large to add saturates to "never".
inline Deadline deadline(SteadyClock::duration d) {
  auto now = SteadyClock::now();
  if (d > SteadyClock::time_point::max() - now) return Deadline{SteadyClock::time_point::max()};
  return Deadline{now + d};
}

inline Deadline deadline_at(SteadyClock::time_point at) { return Deadline{at}; }

}  // namespace marn
