#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/async/tests/test_support.hpp"

namespace marn {
namespace {

using namespace marn::testing;

TEST(Runtime, EscapedExceptionOfASpawnedTaskIsRecorded) {
  Runtime rt;
  auto before = escaped_task_exceptions();
  ::testing::internal::CaptureStderr();
  Flag ended = rt.spawn([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }(), "thrower");
  EXPECT_TRUE((*run(rt, next_of(ended, deadline(kLong)))).has_value());
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rt.escaped_exceptions(), 1u);
  EXPECT_EQ(escaped_task_exceptions(), before + 1);
}

TEST(Runtime, RunBlockingRunsOffTheRuntimeThreadAndResumesOnIt) {
  Runtime rt;
  auto got = run(rt, [](Runtime& rt) -> Task<bool> {
    bool on_pool = co_await rt.run_blocking([&rt] { return !rt.on_runtime_thread(); });
    co_return on_pool && rt.on_runtime_thread();
  }(rt));
  EXPECT_TRUE(*got);
}

TEST(Runtime, RunBlockingPassesExceptionsToTheTask) {
  Runtime rt;
  auto got = run(rt, [](Runtime& rt) -> Task<std::string> {
    try {
      co_await rt.run_blocking([] { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  }(rt));
  EXPECT_EQ(*got, "disk gone");
}

TEST(Runtime, TimeLimitedBlockingWorkTimesOutAndKeepsRunning) {
  Runtime rt;
  Queue<int> release;
  Flag finished;
  auto got = run(rt, [](Runtime& rt, Queue<int> release, Flag finished) -> Task<NextKind> {
    auto work = [release, finished] {
      auto go = release.recv_blocking(deadline(kLong));
      finished.set();
      return go.has_value();
    };
    auto r = co_await rt.run_blocking_for(20ms, std::move(work));
    co_return r.kind();
  }(rt, release, finished));
  EXPECT_EQ(*got, NextKind::timed_out);
  EXPECT_FALSE(finished.is_set());
  release.try_send(1);
  EXPECT_TRUE((*run(rt, next_of(finished, deadline(kLong)))).has_value()) << "the work ran to its end";
}

TEST(Runtime, StartedWorkRunsWhileTheTaskGoesOnAndIsTakenLater) {
  Runtime rt;
  Queue<int> release;
  auto got = run(rt, [](Runtime& rt, Queue<int> release) -> Task<std::string> {
    auto started = start_blocking(rt.blocking(), [release] { return *release.recv_blocking(deadline(kLong)) * 2; });
    if (started.try_take()) co_return "taken while it ran";
    release.try_send(21);
    const int value = *co_await started.take();
    auto thrower = start_blocking(rt.blocking(), []() -> int { throw std::runtime_error("disk gone"); });
    try {
      (void)co_await thrower.take();
    } catch (const std::runtime_error& e) {
      co_return std::to_string(value) + ", " + e.what();
    }
    co_return "no exception";
  }(rt, release));
  EXPECT_EQ(*got, "42, disk gone");
}

TEST(Runtime, ShutdownAsksTasksToStop) {
  Runtime rt;
  std::atomic<bool> saw_stop{false};
  rt.spawn([](StopSignal stop, std::atomic<bool>& saw) -> Task<void> {
    co_await stop.wait();
    saw = true;
  }(rt.stop_signal(), saw_stop), "waits for the stop");
  EXPECT_TRUE(rt.shutdown(deadline(kLong)));
  EXPECT_TRUE(saw_stop.load());
  EXPECT_EQ(rt.live_tasks(), 0u);
}

TEST(Runtime, TaskThatIgnoresTheStopIsFreedWithTheRuntime) {
  Flag ended;
  {
    Runtime rt;
    Queue<int> never;
    ended = rt.spawn([](Queue<int> q) -> Task<void> { (void)co_await q.recv(); }(never), "stuck");
    EXPECT_FALSE(rt.shutdown(deadline(50ms))) << "the task did not end in time";
    EXPECT_FALSE(ended.is_set());
  }
  // The runtime's end destroyed the waiting task (no leak under the sanitizer).
  EXPECT_TRUE(ended.is_set());
}

TEST(BlockOn, YieldsTheValueOrTheTimeOut) {
  Runtime rt;
  auto value = block_on(rt, []() -> Task<int> { co_return 7; }(), deadline(kLong));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  auto late = block_on(
      rt, [](StopSignal stop) -> Task<void> { co_await sleep_for(kLong, stop); }(rt.stop_signal()), deadline(20ms));
  EXPECT_TRUE(late.timed_out());
}

}  // namespace
}  // namespace marn
