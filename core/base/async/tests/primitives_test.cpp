#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/async/tests/test_support.hpp"

namespace marn {
namespace {

using namespace marn::testing;

// Each case gives one primitive a waiting side and the two ways the outside world reaches it.
struct PrimitiveCase {
  const char* name;
  // Makes a fresh primitive and returns: a wait with the limits, an action that gives it
  // something, and its close.
  std::function<void(std::function<Task<NextKind>(WaitLimits)>&, std::function<void()>&, std::function<void()>&)> make;
};

const PrimitiveCase kPrimitives[] = {
    {"queue",
     [](auto& wait, auto& give, auto& close) {
       Queue<int> q;
       wait = [q](WaitLimits l) -> Task<NextKind> { auto got = co_await q.recv(l); co_return got.kind(); };
       give = [q] { EXPECT_EQ(q.try_send(7), TrySend::sent); };
       close = [q] { q.close(); };
     }},
    {"bounded queue",
     [](auto& wait, auto& give, auto& close) {
       auto q = Queue<int>::bounded(1);
       wait = [q](WaitLimits l) -> Task<NextKind> { auto got = co_await q.recv(l); co_return got.kind(); };
       give = [q] { EXPECT_EQ(q.try_send(7), TrySend::sent); };
       close = [q] { q.close(); };
     }},
    {"notify",
     [](auto& wait, auto& give, auto& close) {
       Notify n;
       wait = [n](WaitLimits l) -> Task<NextKind> { auto got = co_await next_of(n, l); co_return got.kind(); };
       give = [n] { n.notify_one(); };
       close = [n] { n.close(); };
     }},
    {"credit",
     [](auto& wait, auto& give, auto& close) {
       Credit c(3);  // a take of 5 must wait for more
       wait = [c](WaitLimits l) -> Task<NextKind> { auto got = co_await c.take(5, l); co_return got.kind(); };
       give = [c] { c.add(2); };
       close = [c] { c.close(); };
     }},
    {"watch",
     [](auto& wait, auto& give, auto& close) {
       Watch<std::string> w("a");
       auto rx = std::make_shared<WatchReceiver<std::string>>(w.subscribe());
       wait = [rx](WaitLimits l) -> Task<NextKind> { auto got = co_await next_of(*rx, l); co_return got.kind(); };
       give = [w] { w.set("b"); };
       close = [w] { w.close(); };
     }},
};

TEST(Primitives, WaitThatLosesToATimeoutLeavesThePrimitiveUsable) {
  Runtime rt;
  for (const auto& row : kPrimitives) {
    SCOPED_TRACE(row.name);
    std::function<Task<NextKind>(WaitLimits)> wait;
    std::function<void()> give, close;
    row.make(wait, give, close);
    EXPECT_EQ(*run(rt, wait(make_limits(deadline(20ms)))), NextKind::timed_out);
    // Given from another thread after the lost wait, then received by a new one.
    std::thread([&] { give(); }).join();
    EXPECT_EQ(*run(rt, wait(make_limits(deadline(kLong)))), NextKind::value);
  }
}

TEST(Primitives, WaiterIsWokenFromAnotherThread) {
  Runtime rt;
  for (const auto& row : kPrimitives) {
    SCOPED_TRACE(row.name);
    std::function<Task<NextKind>(WaitLimits)> wait;
    std::function<void()> give, close;
    row.make(wait, give, close);
    Queue<NextKind> outcome;
    Flag waiting;
    rt.spawn(
        [](auto wait, Flag waiting, Queue<NextKind> outcome) -> Task<void> {
          waiting.set();
          outcome.try_send(co_await wait(make_limits(deadline(kLong))));
        }(wait, waiting, outcome),
        "waiter");
    // The runtime has one thread, so the task that sees `waiting` runs only once the waiter
    // has suspended: the value always comes to a waiter that sleeps.
    std::thread giver([&] {
      ASSERT_TRUE(block_on(rt, next_of(waiting, deadline(kLong)), deadline(kLong)).has_value());
      give();
    });
    auto got = outcome.recv_blocking(deadline(kLong));
    giver.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, NextKind::value);
  }
}

TEST(Primitives, CloseWakesEveryWaiterAndEachSeesTheClose) {
  Runtime rt;
  constexpr int kWaiters = 4;
  for (const auto& row : kPrimitives) {
    SCOPED_TRACE(row.name);
    std::function<Task<NextKind>(WaitLimits)> wait;
    std::function<void()> give, close;
    row.make(wait, give, close);
    if (std::string(row.name) == "watch") {
      // A watch receiver belongs to one task: every waiter gets its own below.
      continue;
    }
    Queue<NextKind> outcomes;
    Watch<int> started(0);
    for (int i = 0; i < kWaiters; ++i) {
      rt.spawn(
          [](auto wait, Watch<int> started, Queue<NextKind> outcomes) -> Task<void> {
            started.modify([](int& n) { ++n; });
            outcomes.try_send(co_await wait(make_limits(deadline(kLong))));
          }(wait, started, outcomes),
          "waiter");
    }
    // Seen on the runtime's one thread, so every waiter has suspended by then.
    auto rx = started.subscribe();
    ASSERT_TRUE(run(rt, wait_until(rx, [](int n) { return n == kWaiters; }, deadline(kLong))).has_value());
    std::thread([&] { close(); }).join();
    for (int i = 0; i < kWaiters; ++i) {
      auto got = outcomes.recv_blocking(deadline(kLong));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, NextKind::closed);
    }
  }
}

TEST(Watch, CloseWakesEveryReceiver) {
  Runtime rt;
  Watch<int> w(0);
  Queue<NextKind> outcomes;
  constexpr int kReceivers = 4;
  for (int i = 0; i < kReceivers; ++i) {
    rt.spawn(
        [](WatchReceiver<int> rx, Queue<NextKind> outcomes) -> Task<void> {
          outcomes.try_send((co_await next_of(rx, deadline(kLong))).kind());
        }(w.subscribe(), outcomes),
        "receiver");
  }
  w.close();
  for (int i = 0; i < kReceivers; ++i) {
    auto got = outcomes.recv_blocking(deadline(kLong));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, NextKind::closed);
  }
  EXPECT_FALSE(w.set(5)) << "a closed watch keeps its last value";
  EXPECT_EQ(w.get(), 0);
}

TEST(Watch, ReceiverThatMissedSeveralChangesSeesTheNewestOnce) {
  Runtime rt;
  Watch<int> w(0);
  auto rx = w.subscribe();
  for (int v : {1, 2, 3}) w.set(v);
  auto got = run(rt, next_of(rx, deadline(kLong)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 3);
  EXPECT_TRUE((*run(rt, next_of(rx, deadline(20ms)))).timed_out()) << "the three changes count once";
}

TEST(Watch, NewReceiverWaitsForAChangeAfterIt) {
  Runtime rt;
  Watch<int> w(5);
  w.set(6);
  auto rx = w.subscribe();
  EXPECT_EQ(rx.current(), 6);
  EXPECT_TRUE((*run(rt, next_of(rx, deadline(20ms)))).timed_out());
  // A modify that reports no change wakes nobody.
  EXPECT_FALSE(w.modify([](int&) { return false; }));
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, WaitUntilSkipsValuesThatDontMatch) {
  Runtime rt;
  Watch<int> w(0);
  auto rx = w.subscribe();
  std::thread setter([&] {
    for (int v = 1; v <= 5; ++v) w.set(v);
  });
  auto got = run(rt, wait_until(rx, [](int v) { return v == 5; }, deadline(kLong)));
  setter.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 5);
}

TEST(Bump, EveryReceiverWakesAndSeesTheNewestCount) {
  Runtime rt;
  Bump b;
  auto r1 = b.subscribe();
  auto r2 = b.subscribe();
  std::thread([&] {
    b.bump();
    b.bump();
    b.bump();
  }).join();
  for (auto* rx : {&r1, &r2}) {
    auto got = run(rt, next_of(*rx, deadline(kLong)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(**got, 3u);
    EXPECT_TRUE((*run(rt, next_of(*rx, deadline(10ms)))).timed_out());
  }
}

TEST(Notify, KeepsOnePermitForALaterWaiter) {
  Runtime rt;
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  EXPECT_TRUE((*run(rt, next_of(n, deadline(kLong)))).has_value());
  EXPECT_TRUE((*run(rt, next_of(n, deadline(20ms)))).timed_out());
}

TEST(Credit, TakesAcrossThreads) {
  Runtime rt;
  Credit c(0);
  constexpr int kPieces = 200;
  std::thread granter([&] {
    for (int i = 0; i < kPieces * 3; ++i) c.add(1);
  });
  auto taken = run(rt, [](Credit c) -> Task<int> {
    int pieces = 0;
    for (int i = 0; i < kPieces; ++i) {
      auto got = co_await c.take(3, deadline(kLong));
      if (!got) break;
      ++pieces;
    }
    co_return pieces;
  }(c));
  granter.join();
  EXPECT_EQ(*taken, kPieces);
  EXPECT_EQ(c.available(), 0u);
}

TEST(Credit, CountsIn64BitsAndClosedWins) {
  Runtime rt;
  Credit c(0);
  EXPECT_EQ(c.add(std::uint64_t{1} << 40), std::uint64_t{1} << 40);
  EXPECT_EQ(c.add(UINT64_MAX), UINT64_MAX) << "adding saturates instead of wrapping";
  EXPECT_TRUE(c.try_take(std::uint64_t{1} << 62));
  c.close();
  EXPECT_FALSE(c.try_take(1)) << "a closed stream sends nothing more";
  EXPECT_TRUE((*run(rt, c.take(1, deadline(kLong)))).closed());
}

TEST(OneShot, DroppingTheSenderWakesTheReceiverWithClosed) {
  Runtime rt;
  auto ends = OneShot<int>::make();
  auto rx = std::move(ends.second);
  std::thread dropper([tx = std::move(ends.first)]() mutable { auto gone = std::move(tx); });
  auto got = run(rt, rx.recv(deadline(kLong)));
  dropper.join();
  EXPECT_TRUE((*got).closed());
}

TEST(OneShot, BlockingWaitHasATimeLimit) {
  auto ends = OneShot<std::string>::make();
  auto tx = std::move(ends.first);
  auto rx = std::move(ends.second);
  EXPECT_TRUE(rx.recv_blocking(deadline(20ms)).timed_out());
  std::thread sender([&] { EXPECT_TRUE(tx.send("folder")); });
  auto got = rx.recv_blocking(deadline(kLong));
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "folder");
  EXPECT_FALSE(tx.send("again")) << "one value, sent once";
  EXPECT_TRUE(rx.recv_blocking(deadline(kLong)).closed());
}

TEST(OneShot, SenderSeesTheReceiverGo) {
  Runtime rt;
  auto ends = OneShot<int>::make();
  auto tx = std::move(ends.first);
  { auto rx = std::move(ends.second); }
  EXPECT_TRUE((*run(rt, next_of(tx.receiver_gone(), deadline(kLong)))).has_value());
  EXPECT_FALSE(tx.send(1));
}

TEST(StopSignal, StopWakesSleepersAndChildren) {
  Runtime rt;
  StopSignal parent;
  StopSignal child = parent.child();
  auto slept = rt.spawn(
      [](StopSignal stop) -> Task<void> { EXPECT_FALSE(co_await sleep_for(kLong, stop)); }(child), "sleeper");
  parent.request_stop();
  EXPECT_TRUE(child.stopped());
  EXPECT_TRUE((*run(rt, next_of(slept, deadline(kLong)))).has_value());
  // A child stopped alone leaves its parent running.
  StopSignal other;
  other.child().request_stop();
  EXPECT_FALSE(other.stopped());
  EXPECT_TRUE(*run(rt, sleep_for(1ms, other)));
}

TEST(NextOf, StopWinsOverAWaitingValueAndLeavesIt) {
  Runtime rt;
  Queue<int> q;
  StopSignal stop;
  ASSERT_EQ(q.try_send(1), TrySend::sent);
  stop.request_stop();
  EXPECT_TRUE((*run(rt, next_of(q, stop, deadline(kLong)))).stopped());
  EXPECT_EQ(q.try_recv(), 1);
}

// Waits that could finish at once still see the stop first, and take nothing.
TEST(NextOf, StopWinsOverRoomAndCreditThatAreThere) {
  Runtime rt;
  StopSignal stop;
  stop.request_stop();
  Queue<int> q = Queue<int>::bounded(4);
  EXPECT_TRUE((*run(rt, q.send(1, stop))).stopped());
  EXPECT_EQ(q.size(), 0u);
  Credit c(10);
  EXPECT_TRUE((*run(rt, c.take(5, stop))).stopped());
  EXPECT_EQ(c.available(), 10u);
  // Without the stop the same waits finish at once.
  StopSignal go;
  EXPECT_TRUE((*run(rt, q.send(2, go))).has_value());
  EXPECT_TRUE((*run(rt, c.take(5, go))).has_value());
  EXPECT_EQ(c.available(), 5u);
  EXPECT_EQ((*run(rt, next_of(q, go))).value(), 2);
}

}  // namespace
}  // namespace marn
