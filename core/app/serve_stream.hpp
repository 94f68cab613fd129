#pragma once

// The one road from the zoza to the services: every stream the connection accepts is served by
// `serve_stream` in a task of its own, which picks the service by the stream's kind, runs it to
// its end and then hands the stream id back on the ended channel, whatever happened.
//
//   ZozaEnv env{rt.executor(), &rt.blocking(), stream_server(StreamEnv{rt.blocking()})};

#include "core/base/async/task.hpp"
#include "core/screen/run_action.hpp"
#include "core/tunnel/stream_task.hpp"

namespace marn {

class BlockingPool;

// What the services need besides their stream. Borrowed; outlives every stream.
struct StreamEnv {
  // The runtime's blocking pool: the services' file-system work and the activity log.
  BlockingPool& blocking;
  // The computer-use actions of screen streams; empty: the real ones (computer_use_actions).
  RunAction run_action = {};
};

// Serves one accepted stream by its kind, then sends its id on `ended_tx` (skipped quietly when
// the connection has already gone). A service of kind exec, files or screen gets the task
// without the ended channel, so the id comes back exactly once.
Task<void> serve_stream(StreamTask task, StreamEnv env);

// serve_stream bound to `env`, as the connection spawns it.
ServeStream stream_server(StreamEnv env);

}  // namespace marn
