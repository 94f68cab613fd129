#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/async/tests/test_support.hpp"

namespace marn {
namespace {

using namespace marn::testing;

TEST(Queue, FullBoundedQueueHoldsItsSendersUntilThereIsRoom) {
  Runtime rt;
  auto q = Queue<int>::bounded(2);
  ASSERT_EQ(q.try_send(1), TrySend::sent);
  ASSERT_EQ(q.try_send(2), TrySend::sent);
  EXPECT_EQ(q.try_send(9), TrySend::full);
  EXPECT_TRUE(q.send_blocking(9, deadline(20ms)).timed_out()) << "a plain thread is held too";

  Flag sent3 = rt.spawn([](Queue<int> q) -> Task<void> { EXPECT_TRUE((co_await q.send(3, deadline(kLong))).has_value()); }(q),
                        "sender 3");
  // The held sender still waits after a while; only room lets it through.
  EXPECT_TRUE((*run(rt, next_of(sent3, deadline(30ms)))).timed_out());
  EXPECT_EQ(q.size(), 2u);

  EXPECT_EQ(q.try_recv(), 1);
  EXPECT_TRUE((*run(rt, next_of(sent3, deadline(kLong)))).has_value());
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.try_recv(), 2);
  EXPECT_EQ(q.try_recv(), 3);
}

TEST(Queue, CloseFailsSendsAndLetsReceiversDrain) {
  Runtime rt;
  auto q = Queue<int>::bounded(4);
  ASSERT_EQ(q.try_send(1), TrySend::sent);
  ASSERT_EQ(q.try_send(2), TrySend::sent);
  q.close();
  EXPECT_EQ(q.try_send(3), TrySend::closed);
  EXPECT_TRUE((*run(rt, q.send(3, deadline(kLong)))).closed());
  EXPECT_EQ(**run(rt, q.recv(deadline(kLong))), 1);
  EXPECT_EQ(*q.recv_blocking(deadline(kLong)), 2);
  EXPECT_TRUE((*run(rt, q.recv(deadline(kLong)))).closed());
}

TEST(Queue, CloseReleasesHeldSenders) {
  Runtime rt;
  auto q = Queue<int>::bounded(1);
  ASSERT_EQ(q.try_send(1), TrySend::sent);
  Queue<NextKind> outcomes;
  std::vector<Flag> ended;
  for (int i = 0; i < 3; ++i) {
    ended.push_back(rt.spawn(
        [](Queue<int> q, Queue<NextKind> outcomes) -> Task<void> {
          outcomes.try_send((co_await q.send(2, deadline(kLong))).kind());
        }(q, outcomes),
        "sender"));
  }
  std::thread blocked([&] { outcomes.try_send(q.send_blocking(2, deadline(kLong)).kind()); });
  q.close();
  blocked.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*outcomes.recv_blocking(deadline(kLong)), NextKind::closed);
}

// Receivers that keep losing races against very short deadlines, some of them tasks and some
// plain threads, while senders on other threads send: every item arrives exactly once.
TEST(Queue, TimeoutsRacingSendsLoseNothing) {
  Runtime rt;
  for (std::size_t capacity : {Queue<int>::kUnbounded, std::size_t{4}}) {
    SCOPED_TRACE(capacity == Queue<int>::kUnbounded ? "unbounded" : "bounded");
    Queue<int> q(capacity);
    constexpr int kSenders = 3;
    constexpr int kPerSender = 3000;
    constexpr int kTotal = kSenders * kPerSender;
    std::vector<std::atomic<int>> seen(kTotal);
    std::atomic<int> received{0};
    std::atomic<int> timeouts{0};
    auto record = [&](int v) {
      seen[static_cast<std::size_t>(v)].fetch_add(1);
      received.fetch_add(1);
    };
    StopSignal done;

    std::vector<Flag> tasks;
    for (int i = 0; i < 2; ++i) {
      tasks.push_back(rt.spawn(
          [](Queue<int> q, StopSignal done, auto record, std::atomic<int>& timeouts) -> Task<void> {
            for (;;) {
              auto got = co_await next_of(q, done, deadline(std::chrono::microseconds(50)));
              if (got.has_value()) {
                record(*got);
              } else if (got.timed_out()) {
                timeouts.fetch_add(1);
              } else {
                co_return;
              }
            }
          }(q, done, record, timeouts),
          "receiver"));
    }
    std::thread blocking_receiver([&] {
      for (;;) {
        auto got = q.recv_blocking(done, deadline(std::chrono::microseconds(30)));
        if (got.has_value()) {
          record(*got);
        } else if (!got.timed_out()) {
          return;
        }
      }
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) {
          auto sent = q.send_blocking(s * kPerSender + i, deadline(kLong));
          ASSERT_TRUE(sent.has_value());
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
    for (auto& t : senders) t.join();
    // Everything sent is received; then the receivers are stopped. On a loaded machine the
    // receivers may never have lost a race while the senders ran, so they are also given the
    // chance to time out on the empty queue, which must leave it usable just the same.
    auto until = deadline(kLong);
    while ((received.load() < kTotal || timeouts.load() == 0) && !until.passed()) {
      std::this_thread::yield();
    }
    done.request_stop();
    blocking_receiver.join();
    for (auto& t : tasks) EXPECT_TRUE((*run(rt, next_of(t, deadline(kLong)))).has_value());

    EXPECT_EQ(received.load(), kTotal);
    int wrong = 0;
    for (auto& n : seen) wrong += n.load() != 1;
    EXPECT_EQ(wrong, 0) << "items lost or received twice";
    EXPECT_GT(timeouts.load(), 0) << "the receivers should have timed out along the way";
  }
}

TEST(Queue, ItemsArriveInOrderFromOneSender) {
  Runtime rt;
  auto q = Queue<int>::bounded(3);
  std::thread sender([&] {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(q.send_blocking(i, deadline(kLong)).has_value());
    q.close();
  });
  auto in_order = run(rt, [](Queue<int> q) -> Task<bool> {
    int expect = 0;
    for (;;) {
      auto got = co_await q.recv(deadline(kLong));
      if (got.closed()) co_return expect == 500;
      if (!got || *got != expect) co_return false;
      ++expect;
    }
  }(q));
  sender.join();
  EXPECT_TRUE(*in_order);
}

}  // namespace
}  // namespace marn
