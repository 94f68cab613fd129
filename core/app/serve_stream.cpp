#include "core/app/serve_stream.hpp"

#include <string>
#include <utility>

#include "core/commands/exec_service.hpp"
#include "core/commands/file_service.hpp"
#include "core/screen/actions.hpp"
#include "core/screen/screen_service.hpp"
#include "core/web/browser_stream.hpp"
#include "core/web/proxy.hpp"

namespace marn {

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
      co_await serve_browser(task, env.blocking);
      break;
    case StreamKind::screen:
    {
      RunAction actions = env.run_action ? env.run_action : computer_use_actions(env.blocking);
      co_await serve_screen(task, env.blocking, std::move(actions));
    }
      break;
  }
}

ServeStream stream_server(StreamEnv env) {
  return [env](StreamTask task) { return serve_stream(std::move(task), env); };
}

}  // namespace marn
