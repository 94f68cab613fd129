#pragma once

// The test kit's wall clock: it follows the system's until a test sets the time it reads, so a
// core handed one behaves as the product's until the test fixes its hour. Header-only; tests of
// every layer hand it to what they make.

#include <atomic>
#include <cstdint>
#include <limits>

#include "core/base/clock.hpp"

namespace marn::testing {

class SettableClock final : public WallClock {
 public:
  SettableClock() = default;
  explicit SettableClock(std::uint64_t ms) : fixed_(ms) {}

  std::uint64_t now_ms() const override {
    const std::uint64_t fixed = fixed_.load();
    return fixed == kFollowing ? system_wall_clock().now_ms() : fixed;
  }
  // Reads `ms` from now on, from every thread.
  void set(std::uint64_t ms) { fixed_.store(ms); }
  // Follows the system's clock again.
  void follow_system() { fixed_.store(kFollowing); }

 private:
  static constexpr std::uint64_t kFollowing = std::numeric_limits<std::uint64_t>::max();
  std::atomic<std::uint64_t> fixed_{kFollowing};
};

}  // namespace marn::testing
