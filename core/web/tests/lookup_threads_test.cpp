#include "core/web/lookup_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace marn {
namespace {

using namespace std::chrono_literals;

// Jobs that hang until released, as lookups behind a name server that never answers do.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0;
  int most_inside = 0;
  int finished = 0;

  void pass() {
    std::unique_lock lock(mu);
    ++inside;
    most_inside = std::max(most_inside, inside);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --inside;
    ++finished;
    cv.notify_all();
  }
  template <class P>
  bool wait_for(P p) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return p(*this); });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(LookupThreads, RunsAtMostTheirNumberAndQueuesTheRestWithinTheirLimits) {
  LookupThreads threads(4);
  Gate gate;
  StopSignal stop;
  for (int i = 0; i < 6; ++i) threads.post([&gate] { gate.pass(); }, deadline(1h), stop);
  // Beyond the four, one waits past its limit and one is stopped: both are dropped unrun.
  std::atomic<bool> late_ran{false};
  threads.post([&] { late_ran = true; }, deadline(50ms), stop);
  StopSignal stopped;
  threads.post([&] { late_ran = true; }, deadline(1h), stopped);
  stopped.request_stop();
  ASSERT_TRUE(gate.wait_for([](Gate& g) { return g.inside == 4; }));
  EXPECT_EQ(threads.running(), 4u);
  std::this_thread::sleep_for(100ms);
  gate.release();
  ASSERT_TRUE(gate.wait_for([](Gate& g) { return g.finished == 6; }));
  EXPECT_EQ(gate.most_inside, 4);
  for (int i = 0; i < 200 && threads.running() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads.running(), 0u);
  EXPECT_FALSE(late_ran);
}

TEST(LookupThreads, TheProxiesHaveThirtyTwo) {
  Gate gate;
  StopSignal stop;
  for (int i = 0; i < 40; ++i) proxy_lookup_threads().post([&gate] { gate.pass(); }, deadline(1h), stop);
  ASSERT_TRUE(gate.wait_for([](Gate& g) { return g.inside == 32; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(proxy_lookup_threads().running(), 32u);
  gate.release();
  ASSERT_TRUE(gate.wait_for([](Gate& g) { return g.finished == 40; }));
  EXPECT_EQ(gate.most_inside, 32);
  for (int i = 0; i < 200 && proxy_lookup_threads().running() > 0; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace marn
