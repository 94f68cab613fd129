#include "shell/zoza_env.hpp"

#include "core/app/serve_stream.hpp"

namespace marn {

ZozaEnv shell_zoza_env(App& app) {
  return ZozaEnv{app.runtime.executor(), app.runtime.blocking(), stream_server(StreamEnv{app.runtime.blocking()})};
}

}  // namespace marn
