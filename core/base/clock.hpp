#pragma once

// The clocks: the monotonic one for limits, the wall clock for recorded times. Core/base, used everywhere.

#include <chrono>
#include <cstdint>

namespace marn {

// Deadlines and time limits run on the monotonic clock (Deadline in core/base/async/deadline.hpp);
// only recorded times use the wall clock.
using SteadyClock = std::chrono::steady_clock;

// Wall-clock milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier than that.
// Every recorded time (`*Ms` fields, the pause, the connected time) comes from here.
std::uint64_t now_ms();

// The same for one reading of the wall clock.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// Test hook: where now_ms reads the wall clock. Null restores the real clock. Safe to call from
// any thread; the function itself must be callable from any thread.
using WallClock = std::chrono::system_clock::time_point (*)();
void set_wall_clock_for_testing(WallClock clock);

}  // namespace marn
