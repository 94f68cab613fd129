#include "core/web/relay_queue.hpp"

namespace marn {

Task<void> cdp_relay_task(RelayQueue relay, StreamTask task) {
  for (;;) {
    auto got = co_await next_of(relay.items, task.stop);
    if (!got) co_return;  // closed and drained, or stopped
    relay.bytes->fetch_sub(got->size());
    relay.room.notify_one();
    const bool sent = co_await send_stream_data(task, *got);
    if (!sent) co_return;
  }
}

}  // namespace marn
