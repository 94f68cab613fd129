#pragma once

// The browser stream: the box drives Yeb's browser over the DevTools protocol, one DevTools
// connection per stream of kind browser. `serve_browser` makes sure the browser runs, opens a
// DevTools socket of its own to it, accepts the stream and relays: each message from the box
// (a u32 big-endian length, then JSON) passes the command guard before it reaches Chrome, and
// what Chrome sends goes back to the box in the same framing through `cdp_relay_task`, which
// alone writes the stream's DATA. The start, the end and the pages shown go to the activity log.
//
// Every wait also ends on the stream's stop (the start, the DevTools connect, the credit, the
// room on the relay queue, the final drain), and the end steps always run, so the count of
// browser streams and the presence label are never lost.

#include <cstddef>
#include <cstdint>

#include "core/base/async/task.hpp"
#include "core/tunnel/stream_task.hpp"

namespace marn {

class BlockingPool;

// What the relay queue holds at most: messages, and bytes beyond its first message, so withheld
// credit can't make a stream hold gigabytes.
inline constexpr std::size_t kRelayQueueMessages = 64;
inline constexpr std::uint64_t kRelayQueueBytes = 16 * 1024 * 1024;
// Credit for the box's bytes goes back once this much is owed.
inline constexpr std::uint64_t kBrowserCreditBatch = 65536;

// Serves one stream of kind browser to its end. `blocking` is the runtime's pool (activity).
Task<void> serve_browser(StreamTask task, BlockingPool& blocking);

}  // namespace marn
