#include "core/app/serve_stream.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/commands/exec_service.hpp"
#include "core/commands/file_service.hpp"
#include "core/tunnel/frame.hpp"
#include "core/tunnel/zoza_message.hpp"
#include "core/web/proxy.hpp"

namespace marn {

namespace {

// Streams of a kind whose service this computer does not run yet: the gate let them through,
// so the box hears why they can't open.
Task<void> answer_unavailable(const StreamTask& task) {
  const std::string service = task.target.service.value_or("");
  Frame fail = frame::OpenFail{task.stream_id, OpenFailReason::unavailable,
                               fmt::format("this computer can't serve {} yet", service)};
  co_await send_zoza_frame(task.zoza_tx, std::move(fail));
}

}  // namespace

Task<void> serve_stream(StreamTask task, StreamEnv env) {
  switch (task.kind) {
    case StreamKind::proxy:
      co_await serve_proxy(task, env.blocking);
      break;
    case StreamKind::exec:
      co_await serve_exec(task, env.blocking);
      break;
    case StreamKind::files:
      co_await serve_file(task, env.blocking);
      break;
    case StreamKind::browser:
    case StreamKind::screen:
      co_await answer_unavailable(task);
      break;
  }
}

ServeStream stream_server(StreamEnv env) {
  return [env](StreamTask task) { return serve_stream(std::move(task), env); };
}

}  // namespace marn
