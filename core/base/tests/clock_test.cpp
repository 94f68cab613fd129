#include "core/base/clock.hpp"

#include <gtest/gtest.h>

#include "core/base/durations.hpp"

namespace marn {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(NowMs, CountsFromTheEpochAndNeverBelowZero) {
  EXPECT_EQ(ms_since_epoch(system_clock::time_point{}), 0u);
  EXPECT_EQ(ms_since_epoch(system_clock::time_point{milliseconds(1500)}), 1500u);
  EXPECT_EQ(ms_since_epoch(system_clock::time_point{} - std::chrono::hours(24)), 0u);  // before 1970
}

TEST(NowMs, TheSystemClockReadsTheRealTime) {
  // Read in this order, the real clock can only be ahead; subtracting the other way round would
  // wrap whenever a millisecond ticks between the two reads.
  const auto read = system_wall_clock().now_ms();
  const auto real = ms_since_epoch(system_clock::now());
  EXPECT_LE(read, real);
  EXPECT_LE(real - read, 1000u);
}

TEST(Durations, HoldTheRealDefaults) {
  const Durations d{};
  EXPECT_EQ(d.connect, std::chrono::seconds(20));
  EXPECT_EQ(d.ping_interval, std::chrono::seconds(20));
  EXPECT_EQ(d.silence_limit, std::chrono::seconds(50));
  EXPECT_EQ(d.backoff_first, std::chrono::seconds(1));
  EXPECT_EQ(d.backoff_max, std::chrono::seconds(60));
  EXPECT_EQ(d.backoff_reset_after, std::chrono::seconds(30));
  EXPECT_EQ(d.send_stall, std::chrono::seconds(20));
  EXPECT_EQ(d.stop_zoza, std::chrono::seconds(5));
  EXPECT_EQ(d.first_request, std::chrono::seconds(30));
  EXPECT_EQ(d.approval, std::chrono::seconds(180));
  EXPECT_EQ(d.proxy_connect, std::chrono::seconds(10));
  EXPECT_EQ(d.proxy_lookup, std::chrono::seconds(10));
  EXPECT_EQ(d.http_request, std::chrono::seconds(20));
  EXPECT_EQ(d.main_thread_job, std::chrono::seconds(5));
  EXPECT_EQ(d.pairing_second, std::chrono::seconds(1));
  EXPECT_EQ(d.update_first_check, std::chrono::seconds(20));
  EXPECT_EQ(d.update_period, std::chrono::hours(6));
  EXPECT_EQ(d.update_request, std::chrono::seconds(120));
  EXPECT_EQ(d.forget_browser_wait, std::chrono::milliseconds(500));
  EXPECT_EQ(d.output_drain, std::chrono::seconds(3));
  EXPECT_EQ(d.browser_start, std::chrono::seconds(30));
  EXPECT_EQ(d.browser_poll, std::chrono::milliseconds(200));
  EXPECT_EQ(d.devtools_request, std::chrono::seconds(3));
  EXPECT_EQ(d.browser_close_answer, std::chrono::seconds(2));
  EXPECT_EQ(d.browser_close_exit, std::chrono::seconds(2));
  EXPECT_EQ(d.browser_quit, std::chrono::seconds(5));
  EXPECT_EQ(d.browser_connect, std::chrono::seconds(10));
  EXPECT_EQ(d.pill_removal, std::chrono::milliseconds(300));
  EXPECT_EQ(d.spare_key_hold, std::chrono::seconds(2));
  EXPECT_EQ(d.screen_idle, std::chrono::seconds(120));
  EXPECT_EQ(d.screen_start_grace, std::chrono::milliseconds(3000));
  EXPECT_EQ(d.screen_hand_back_grace, std::chrono::milliseconds(2500));
  EXPECT_EQ(d.screen_idle_poll_cap, std::chrono::milliseconds(1000));
  EXPECT_EQ(d.screen_idle_poll_floor, std::chrono::milliseconds(200));
  EXPECT_EQ(d.screen_hand_back_poll, std::chrono::milliseconds(1000));
  EXPECT_EQ(d.screenshot_after_pause, std::chrono::milliseconds(400));
  EXPECT_EQ(d.ui_refresh, std::chrono::seconds(30));
}

TEST(Durations, ScaledCopiesShortenEveryFieldAndLeaveTheOriginal) {
  const Durations real{};
  const Durations fast = scaled(real, 0.01);
  EXPECT_EQ(fast.approval, milliseconds(1800));
  EXPECT_EQ(fast.backoff_first, milliseconds(10));
  const Durations tiny = scaled(real, 0.0);
  for (auto field : kDurationFields) EXPECT_EQ(tiny.*field, milliseconds(1));  // never zero
  EXPECT_EQ(real.approval, std::chrono::seconds(180));
}

}  // namespace
}  // namespace marn
