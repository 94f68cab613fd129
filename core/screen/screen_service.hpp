#pragma once

// The screen service: one accepted "screen" stream carries one request from the box and gets
// one answer. The task checks the gates, starts the session (asking the person when the setting
// says so), waits while the person has control, hands control over when asked, runs one action,
// takes the screenshot after it when asked, and answers: a result (its image follows as one
// binary message) or a refusal, sometimes after "waiting" messages.
//
// From the lock wait on, one request at a time runs: screen control's action lock is held to
// the stream's end, its last frame included. "release" needs neither the gates nor the lock.
//
//   co_await serve_screen(std::move(task), pool, run_action);   // ends the stream itself

#include "core/base/async/task.hpp"
#include "core/screen/run_action.hpp"
#include "core/tunnel/stream_task.hpp"

namespace marn {

class BlockingPool;

// Serves the stream to its end (END or RESET); the caller reports the stream's end. Runs on the
// stream's executor; the screen view, the session's start and end, the captures and the
// activity appends go to `pool`.
Task<void> serve_screen(StreamTask task, BlockingPool& pool, RunAction run_action);

}  // namespace marn
