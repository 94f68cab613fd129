#pragma once

// The clocks: the monotonic one for limits, the wall clock for recorded times. Core/base, used everywhere.

#include <chrono>
#include <cstdint>

namespace marn {

// Deadlines and time limits run on the monotonic clock (Deadline in core/base/async/deadline.hpp);
// only recorded times use the wall clock.
using SteadyClock = std::chrono::steady_clock;

// Wall-clock milliseconds since 1970-01-01 UTC for one reading; 0 when it is earlier than that.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// Where recorded times (`*Ms` fields, the pause, the connected time, activity lines) come from.
// The core is handed one when it is made and every part reads that one; a test hands its own.
// Implementations are safe to read from any thread.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // Milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier than that.
  virtual std::uint64_t now_ms() const = 0;
};

// The system's wall clock. It holds nothing, so every part may share it for the process's life.
const WallClock& system_wall_clock();

}  // namespace marn
