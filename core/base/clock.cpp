#include "core/base/clock.hpp"

#include <atomic>

namespace marn {

namespace {
std::atomic<WallClock> g_wall_clock{nullptr};
}  // namespace

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_ms() {
  const WallClock clock = g_wall_clock.load(std::memory_order_acquire);
  return ms_since_epoch(clock != nullptr ? clock() : std::chrono::system_clock::now());
}

void set_wall_clock_for_testing(WallClock clock) { g_wall_clock.store(clock, std::memory_order_release); }

}  // namespace marn
