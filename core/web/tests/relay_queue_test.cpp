#include "core/web/relay_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/base/async/runtime.hpp"
#include "core/base/durations.hpp"
#include "core/tunnel/frame.hpp"
#include "testing/eventually.hpp"
#include "testing/stream_box.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Chrome's answers pushed while the box withholds credit: the relay takes the first and waits for
// credit, the queue fills to its bound and the sender waits; once credit comes, everything goes.
TEST(RelayQueue, WithheldCreditKeepsWhatIsHeldBounded) {
  struct Case {
    const char* name;
    std::size_t message_bytes;
    int messages;
    std::size_t held_messages;  // in the queue, beyond the one the relay holds
  };
  const Case cases[] = {
      // 8 MiB answers: the first, then two more fill 16 MiB.
      {"8 MiB answers", 8u << 20, 8, 2},
      // Small answers: the count bounds it.
      {"small answers", 100, 200, kRelayQueueMessages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    testing::StreamBox box(testing::StreamBox::Options{StreamKind::browser, 3, 0, false});  // credit withheld
    StreamTask& task = box.task;
    RelayQueue relay;
    StopSignal stop;
    auto relay_ended = rt.spawn(cdp_relay_task(relay, task), "relay");

    auto sent = std::make_shared<std::atomic<int>>(0);
    auto push = [](RelayQueue relay, StopSignal stop, std::size_t bytes, int count,
                   std::shared_ptr<std::atomic<int>> sent) -> Task<void> {
      for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> m(bytes, std::uint8_t('a' + i % 26));
        if (!co_await relay.send(std::move(m), stop)) co_return;
        ++*sent;
      }
    };
    auto pushed = rt.spawn(push(relay, stop, c.message_bytes, c.messages, sent), "push");

    const int bound = static_cast<int>(c.held_messages) + 1;
    ASSERT_TRUE(eventually([&] { return sent->load() == bound; })) << sent->load();
    // The sender stays held back: nothing more is taken while no credit comes.
    EXPECT_TRUE(testing::stays_for(300ms, [&] { return sent->load() == bound; })) << sent->load();
    EXPECT_EQ(relay.items.size(), c.held_messages);
    EXPECT_LE(relay.bytes->load(), kRelayQueueBytes);
    // The count also holds the one the sender waits to put in a full queue.
    EXPECT_GE(relay.bytes->load(), c.held_messages * c.message_bytes);
    EXPECT_LE(relay.bytes->load(), (c.held_messages + 1) * c.message_bytes);
    EXPECT_FALSE(task.zoza_tx.try_recv().has_value());

    // Credit comes: every byte reaches the box, in DATA frames of at most 32768 bytes.
    task.window.add(std::uint64_t(c.message_bytes) * c.messages);
    std::uint64_t delivered = 0;
    while (delivered < std::uint64_t(c.message_bytes) * c.messages) {
      auto m = task.zoza_tx.recv_blocking(deadline(20s));
      ASSERT_TRUE(m) << delivered;
      auto f = decode_frame(m->bytes);
      ASSERT_TRUE(f);
      auto* d = std::get_if<frame::Data>(&*f);
      ASSERT_NE(d, nullptr);
      EXPECT_LE(d->bytes.size(), kMaxDataBytes);
      delivered += d->bytes.size();
    }
    EXPECT_EQ(sent->load(), c.messages);
    EXPECT_TRUE(eventually([&] { return pushed.is_set(); }));
    EXPECT_EQ(relay.bytes->load(), 0u);
    relay.items.close();
    EXPECT_TRUE(eventually([&] { return relay_ended.is_set(); }));
  }
}

}  // namespace
}  // namespace marn
