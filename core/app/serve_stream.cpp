#include "core/app/serve_stream.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/commands/exec_service.hpp"
#include "core/commands/file_service.hpp"
#include "core/screen/actions.hpp"
#include "core/screen/screen_service.hpp"
#include "core/tunnel/frame.hpp"
#include "core/tunnel/zoza_message.hpp"
#include "core/web/browser_stream.hpp"
#include "core/web/proxy.hpp"

namespace marn {

namespace {

// What a service that ends its own stream receives: its ended channel leads nowhere, so only
// serve_stream hands the id back, once.
StreamTask without_ended_channel(StreamTask task) {
  task.ended_tx = Queue<std::uint32_t>::unbounded();
  task.ended_tx.close();
  return task;
}

}  // namespace

Task<void> serve_stream(StreamTask task, StreamEnv env) {
  switch (task.kind) {
    case StreamKind::proxy:
      co_await serve_proxy(task, env.blocking);
      break;
    case StreamKind::exec:
      co_await serve_exec(without_ended_channel(task), env.blocking);
      break;
    case StreamKind::files:
      co_await serve_file(without_ended_channel(task), env.blocking);
      break;
    case StreamKind::browser:
      co_await serve_browser(task, env.blocking);
      break;
    case StreamKind::screen:
    {
      RunAction actions = env.run_action ? env.run_action : computer_use_actions(env.blocking);
      co_await serve_screen(without_ended_channel(task), env.blocking, std::move(actions));
    }
      break;
  }
  report_stream_end(task);
}

ServeStream stream_server(StreamEnv env) {
  return [env](StreamTask task) { return serve_stream(std::move(task), env); };
}

}  // namespace marn
