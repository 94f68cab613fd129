#include "core/web/devtools_socket.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/async/spawn.hpp"

namespace marn {

namespace {

// A write Chrome doesn't take within this is given up (Chrome reads its socket all the time).
constexpr auto kWriteStall = std::chrono::seconds(20);

Task<void> read_task(std::shared_ptr<WsSocket> socket, Queue<WsIncoming> into, StopSignal stop) {
  for (;;) {
    WsIncoming in = co_await ws_read(*socket);
    const bool last = in.kind != WsIncoming::Kind::text && in.kind != WsIncoming::Kind::binary;
    const auto sent = co_await into.send(std::move(in), stop);
    if (!sent) break;
    if (last) break;
  }
  into.close();
}

}  // namespace

Task<Result<DevToolsSocket>> DevToolsSocket::connect(Executor ex, std::string url, StopSignal stop, Deadline until) {
  auto target = parse_ws_target(url);
  if (!target) co_return std::move(target).error();
  const WsHeaders no_headers;  // no Origin: Chrome refuses a DevTools client whose Origin it doesn't allow
  auto got = co_await ws_connect(ex, std::move(*target), no_headers, stop, until);
  switch (got.kind) {
    case WsConnectOutcome::Kind::connected:
      break;
    case WsConnectOutcome::Kind::stopped:
      co_return Error("stopped");
    case WsConnectOutcome::Kind::timed_out:
      co_return Error("timed out");
    case WsConnectOutcome::Kind::refused:
    case WsConnectOutcome::Kind::failed:
      co_return Error(got.error);
  }
  ws_set_read_limit(*got.socket, kMaxDevToolsMessage);
  DevToolsSocket socket;
  socket.socket_ = std::move(got.socket);
  spawn(ex, read_task(socket.socket_, socket.incoming_, socket.reader_stop_), "devtools-read");
  co_return socket;
}

DevToolsSocket& DevToolsSocket::operator=(DevToolsSocket&& o) noexcept {
  if (this != &o) {
    abort();
    socket_ = std::move(o.socket_);
    incoming_ = std::move(o.incoming_);
    reader_stop_ = std::move(o.reader_stop_);
  }
  return *this;
}

DevToolsSocket::~DevToolsSocket() { abort(); }

void DevToolsSocket::abort() {
  if (!socket_) return;
  reader_stop_.request_stop();
  ws_abort(*socket_);
  socket_.reset();
}

Task<Result<void>> DevToolsSocket::send_text(std::string_view text) {
  if (!socket_) co_return Error("the DevTools socket is closed");
  auto socket = socket_;
  co_return co_await ws_write(*socket, ZozaMessage::text(text), kWriteStall);
}

Task<Result<void>> DevToolsSocket::send_binary(std::vector<std::uint8_t> bytes) {
  if (!socket_) co_return Error("the DevTools socket is closed");
  auto socket = socket_;
  co_return co_await ws_write(*socket, ZozaMessage::binary(std::move(bytes)), kWriteStall);
}

Task<void> DevToolsSocket::close(std::chrono::milliseconds answer_limit) {
  if (!socket_) co_return;
  auto socket = socket_;
  // The stall limit bounds the wait for Chrome's answering close too.
  (void)co_await ws_write(*socket, ZozaMessage::close(1000, ""), answer_limit);
  abort();
}

}  // namespace marn
