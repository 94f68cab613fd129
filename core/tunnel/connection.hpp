#pragma once

// One life of the zoza: the WebSocket to the paired box, from the connect to the outcome that the
// supervisor acts on.
//
// `run_connection` is the only reader of the socket and the only owner of the stream table; a
// writer task of its own is the only writer, and every other sender (stream tasks, the ping)
// reaches it through the bounded outgoing queue.

#include <memory>
#include <optional>
#include <string>

#include "core/base/async/blocking.hpp"
#include "core/base/async/task.hpp"
#include "core/base/async/watch.hpp"
#include "core/tunnel/zoza_host.hpp"
#include "core/tunnel/stream_task.hpp"

namespace marn {

// What the supervisor is started with; the same for every attempt.
struct ZozaConfig {
  std::string endpoint;  // the box's wss URL
  std::string credential;
  std::string device_id;
  std::string device_name;
  std::string os;
  std::string app_version;
  // The certificate authority file wss to the box trusts in place of the system's (a test's
  // own); none: the system's.
  std::optional<std::string> box_ca_file = std::nullopt;
};

// What the zoza runs on besides the core state. The executor and the pool belong to the app's
// runtime, which outlives every zoza task.
struct ZozaEnv {
  Executor executor;
  BlockingPool& blocking;
  ServeStream serve_stream;
};

struct ConnectionOutcome {
  enum class Kind { failed, replaced, revoked, stopped };
  Kind kind = Kind::failed;
  std::string error;  // kind failed: shown to the person as the last error

  static ConnectionOutcome failed(std::string text) { return {Kind::failed, std::move(text)}; }
  static ConnectionOutcome of(Kind kind) { return {kind, {}}; }
};

// The close the computer sends when it stops the zoza.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::string_view kStoppedReason = "stopped";
// The box's closes.
inline constexpr std::uint16_t kCloseRevoked = 4401;
inline constexpr std::uint16_t kCloseReplaced = 4409;

// Connects, says hello and serves the box until the connection ends, a stop or unlink of
// `command` included. Never fails but through its outcome.
Task<ConnectionOutcome> run_connection(ZozaConfig config, std::shared_ptr<ZozaHost> services,
                                       WatchReceiver<ZozaCommand> command, ZozaEnv env);

// Whether a text can be sent as an HTTP header value: visible characters, spaces and tabs.
bool valid_header_value(std::string_view value);

}  // namespace marn
