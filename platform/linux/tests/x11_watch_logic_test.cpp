#include <gtest/gtest.h>

#include <chrono>

#include "platform/linux/x11_input_watch.hpp"
#include "platform/linux/x11_own_events.hpp"

namespace marn::x11 {
namespace {

TEST(MovementCounter, ReportsTwentyFivePixelsWithinASecond) {
  struct Move {
    std::int64_t dx, dy;
    std::uint64_t at_ms;
  };
  struct Case {
    const char* name;
    std::vector<Move> moves;
    std::vector<bool> reports;
  };
  const Case cases[] = {
      {"adds up to the threshold", {{10, 0, 5000}, {0, 10, 5100}, {2, -2, 5200}, {1, 0, 5300}},
       {false, false, false, true}},
      {"a new window starts from zero", {{20, 0, 5000}, {0, 20, 6100}}, {false, false}},
      {"one big move", {{-30, 0, 5000}}, {true}},
      {"a report starts the count again in the same window",
       {{25, 0, 5000}, {20, 0, 5100}, {5, 0, 5200}}, {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MovementCounter counter;
    for (std::size_t i = 0; i < c.moves.size(); ++i) {
      EXPECT_EQ(counter.add(c.moves[i].dx, c.moves[i].dy, c.moves[i].at_ms), c.reports[i]) << i;
    }
  }
}

TEST(OwnEventLog, MatchesOnlyRecentEqualEventsOnce) {
  using namespace std::chrono_literals;
  OwnEventLog log;
  auto t0 = OwnEventLog::Clock::now();
  log.record(OwnKind::key, 38, t0);
  log.record(OwnKind::button, 1, t0);
  EXPECT_FALSE(log.match(OwnKind::key, 39, t0 + 10ms)) << "another key is the person's";
  EXPECT_FALSE(log.match(OwnKind::button, 38, t0 + 10ms)) << "same number, other kind";
  EXPECT_TRUE(log.match(OwnKind::key, 38, t0 + 10ms));
  EXPECT_FALSE(log.match(OwnKind::key, 38, t0 + 20ms)) << "one post hides one event";
  EXPECT_FALSE(log.match(OwnKind::button, 1, t0 + 250ms)) << "older than 200 ms";
}

}  // namespace
}  // namespace marn::x11
