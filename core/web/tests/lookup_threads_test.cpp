#include "core/web/lookup_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/eventually.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::stays_for;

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
  // Long enough for the late job's limit to pass while the four hold every thread.
  EXPECT_TRUE(stays_for(100ms, [&] { return threads.running() == 4u; }));
  gate.release();
  ASSERT_TRUE(gate.wait_for([](Gate& g) { return g.finished == 6; }));
  EXPECT_EQ(gate.most_inside, 4);
  EXPECT_TRUE(eventually([&] { return threads.running() == 0u; }, 2s));
  EXPECT_FALSE(late_ran);
}

TEST(LookupThreads, TheProxiesHaveThirtyTwo) {
  Gate gate;
  StopSignal stop;
  for (int i = 0; i < 40; ++i) proxy_lookup_threads().post([&gate] { gate.pass(); }, deadline(1h), stop);
  ASSERT_TRUE(gate.wait_for([](Gate& g) { return g.inside == 32; }));
  EXPECT_TRUE(stays_for(50ms, [] { return proxy_lookup_threads().running() == 32u; }));
  gate.release();
  ASSERT_TRUE(gate.wait_for([](Gate& g) { return g.finished == 40; }));
  EXPECT_EQ(gate.most_inside, 32);
  (void)eventually([] { return proxy_lookup_threads().running() == 0u; }, 2s);
}

}  // namespace
}  // namespace marn
