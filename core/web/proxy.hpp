#pragma once

// The home-internet proxy: one stream of kind proxy carries the raw bytes of one TCP connection
// from this computer to a public address the box named.
//
// The connection's gate has already refused local names, private address literals and ports
// that are not allowed. `serve_proxy` does the rest: it resolves the name, keeps only the public
// addresses, connects to exactly one of those (so a name whose answer changes can't lead past
// the check), answers OPEN_OK, and copies bytes both ways under the stream's flow control until
// both sides are done or the stream is stopped. Runs in the stream's task on the runtime thread;
// it does not report the stream's end (serve_stream does).
//
//   co_await serve_proxy(std::move(task), runtime.blocking());

#include "core/base/async/task.hpp"
#include "core/tunnel/stream_task.hpp"

namespace marn {

class BlockingPool;

// The RESET text of a stream whose destination reset the connection: a cut transfer must not
// look complete, as an END would make it.
inline constexpr std::string_view kDestinationReset = "the destination reset the connection";
// The RESET text of a stream whose bytes could not be written to the destination.
inline constexpr std::string_view kDestinationClosed = "destination closed";

// Serves one home-internet stream to its end. `blocking` (the runtime's, which outlives every
// stream) runs the activity log's file writes; the name lookup runs on the lookup threads.
Task<void> serve_proxy(StreamTask task, BlockingPool& blocking);

}  // namespace marn
