#pragma once

// The WebSocket client of the zoza (ws, or wss over TLS), built on Boost.Beast, which stays inside
// ws_client.cpp: the rest of the core speaks through the types below.
//
// A `WsSocket` is shared by the connection's reader (one read at a time) and its writer (one
// write at a time); both run on the runtime thread, as do abort and the control hook. Closing
// it (abort, or the last handle going away) ends every operation on it.
//
//   auto got = co_await ws_connect(ex, *target, headers, stop, deadline(20s));
//   if (got.kind == WsConnectOutcome::Kind::connected) { auto in = co_await ws_read(*got.socket); ... }

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/tunnel/control.hpp"
#include "core/tunnel/zoza_message.hpp"

namespace marn {

// Where a WebSocket URL leads.
struct WsTarget {
  bool tls = false;
  std::string host;         // a name or an address, without brackets
  std::uint16_t port = 0;
  std::string host_header;  // host, and ":port" when it isn't the scheme's default
  std::string target;       // path and query, at least "/"
  // The certificate authority file a wss connection trusts in place of the system's (a test's
  // own); none: the system's.
  std::optional<std::string> ca_file = std::nullopt;
};

// Reads a ws or wss URL; the error says why it can't be used.
Result<WsTarget> parse_ws_target(std::string_view url);

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

class WsSocket;

struct WsConnectOutcome {
  enum class Kind { connected, stopped, timed_out, refused, failed };
  Kind kind = Kind::failed;
  std::shared_ptr<WsSocket> socket;  // kind connected
  int http_status = 0;               // kind refused: the handshake's answer
  std::string error;                 // kinds refused and failed: the client's words
};

// TCP, TLS (certificate and host name checked) and the handshake with `headers`, until the stop,
// the deadline or the outcome, whichever comes first; a stop or a deadline closes what was
// begun.
Task<WsConnectOutcome> ws_connect(Executor ex, WsTarget target, WsHeaders headers, StopSignal stop, Deadline until);

struct WsIncoming {
  enum class Kind { text, binary, closed, ended, failed };
  Kind kind = Kind::failed;
  std::vector<std::uint8_t> bytes;  // kinds text and binary
  std::optional<CloseFrame> close;  // kind closed: the box's close frame, none when it had no code
  std::string error;                // kind failed
};

// The next text or binary message. Pings are answered with the same payload on the way, and
// pings, pongs and closes reach the control hook. A text message that isn't UTF-8 fails the read.
Task<WsIncoming> ws_read(WsSocket& socket);

// Sends one message; a close message also waits for the box's answering close. A send that
// hasn't finished within `stall` closes the socket and fails, and ws_stalled() then says so.
// With `more`, the caller writes again at once: the message may wait in the socket's buffer (up
// to a limit) and leave with the next ones in one system call; the first write without `more`
// sends them all.
Task<Result<void>> ws_write(WsSocket& socket, const ZozaMessage& message, std::chrono::milliseconds stall,
                            bool more = false);

// Closes the socket at once; every operation on it ends.
void ws_abort(WsSocket& socket);
bool ws_stalled(const WsSocket& socket);

// The largest message a read accepts (and so the largest frame); larger fails the read.
void ws_set_read_limit(WsSocket& socket, std::size_t bytes);

// Called for every ping, pong and close frame the box sends, as it is read.
void ws_set_control_hook(WsSocket& socket, std::function<void()> hook);

}  // namespace marn
