#pragma once

// The exec service: one command per exec stream. The box sends one exec request; the service
// checks it, asks the person when the folder's ask mode wants a question, runs the command as
// the person in a process group of its own, streams its standard output and standard error back
// while it runs, and ends with one exit message and END. The box can kill the command, the
// person can stop it from the app, the stream's end stops it, and its time-out ends it; no
// process of its group outlives the run. Every outcome goes to the activity log, and while the
// command runs it is listed among the running commands.
//
// Runs as the stream's task on the runtime (the per-stream dispatcher awaits it and reports the
// stream's end). File-system work, the spawn and the activity log run on `pool`.
//
//   ServeStream serve = [pool](StreamTask task) { return serve_exec(std::move(task), *pool); };

#include "core/base/async/blocking.hpp"
#include "core/base/async/task.hpp"
#include "core/tunnel/stream_task.hpp"

namespace marn {

// The whole exchange of one exec stream; returns when the stream has ended.
Task<void> serve_exec(StreamTask task, BlockingPool& pool);

}  // namespace marn
