#pragma once

// The relay queue of a browser stream: what Chrome sent, framed for the box, waiting for the
// stream's credit. Bounded so withheld credit can't make a stream hold gigabytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/async/flag.hpp"
#include "core/base/async/notify.hpp"
#include "core/base/async/queue.hpp"
#include "core/base/async/task.hpp"
#include "core/tunnel/stream_task.hpp"
#include "core/web/browser_stream.hpp"

namespace marn {

// The box-bound messages, framed, between serve_browser (the only sender) and cdp_relay_task
// (the only receiver): at most kRelayQueueMessages, and kRelayQueueBytes beyond the first.
struct RelayQueue {
  Queue<std::vector<std::uint8_t>> items = Queue<std::vector<std::uint8_t>>::bounded(kRelayQueueMessages);
  std::shared_ptr<std::atomic<std::uint64_t>> bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  Notify room;  // woken after every message taken

  // Waits for room; false when stopped or closed.
  // `framed` and `stop` are borrowed until it returns: await at once.
  Task<bool> send(std::vector<std::uint8_t>&& framed, const StopSignal& stop) const {
    const std::uint64_t n = framed.size();
    while (items.size() != 0 && bytes->load() + n > kRelayQueueBytes) {
      auto woke = co_await next_of(room, stop);
      if (!woke) co_return false;
    }
    bytes->fetch_add(n);
    auto sent = co_await items.send(std::move(framed), stop);
    if (!sent) {
      bytes->fetch_sub(n);
      co_return false;
    }
    co_return true;
  }
};

// Writes the box-bound messages as DATA frames of at most 32768 bytes, each after its credit.
// `task` carries the relay's own stop, so an abort ends its waits.
Task<void> cdp_relay_task(RelayQueue relay, StreamTask task);

}  // namespace marn
