#include "core/base/clock.hpp"

namespace marn {

namespace {

class SystemWallClock final : public WallClock {
 public:
  std::uint64_t now_ms() const override { return ms_since_epoch(std::chrono::system_clock::now()); }
};

}  // namespace

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

const WallClock& system_wall_clock() {
  static const SystemWallClock clock;
  return clock;
}

}  // namespace marn
