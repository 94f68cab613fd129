#pragma once

// The one road from the zoza to the services: every stream the connection accepts is served by
// `serve_stream` in a task of its own, which picks the service by the stream's kind and runs it
// to its end; the table's guard (serve_guarded) then hands the stream id back.
//
//   ZozaEnv env{rt.executor(), rt.blocking(), stream_server(StreamEnv{rt.blocking()})};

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

// Serves one accepted stream by its kind.
Task<void> serve_stream(StreamTask task, StreamEnv env);

// serve_stream bound to `env`, as the connection spawns it.
ServeStream stream_server(StreamEnv env);

}  // namespace marn
