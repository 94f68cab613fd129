#pragma once

// A WebSocket to Chrome's DevTools endpoint on 127.0.0.1, with its incoming messages read by a
// task of its own into a queue, so a task can wait for the first of Chrome, its stop and
// whatever else it watches. Messages up to 64 MiB are read; no Origin header is sent (Chrome
// refuses a DevTools client that sends one it doesn't allow).
//
// Move-only and owned by one task, which alone writes to it; dropping it closes the socket and
// ends the reader.
//
//   auto socket = co_await DevToolsSocket::connect(ex, url, stop, deadline(10s));
//   if (!socket) co_return fail(socket.error().text);
//   co_await socket->send_text(R"({"id":1,"method":"Browser.close"})");
//   auto got = co_await next_of(socket->incoming(), deadline(2s));

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/async/flag.hpp"
#include "core/base/async/queue.hpp"
#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/tunnel/ws_client.hpp"

namespace marn {

// The largest DevTools message either way.
constexpr std::size_t kMaxDevToolsMessage = 64 * 1024 * 1024;

class DevToolsSocket {
 public:
  // Connects within the stop and the deadline. The error's text is the client's words
  // ("timed out" at the deadline); a stop gives the text "stopped".
  static Task<Result<DevToolsSocket>> connect(Executor ex, std::string url, StopSignal stop, Deadline until);

  DevToolsSocket(DevToolsSocket&&) noexcept = default;
  DevToolsSocket& operator=(DevToolsSocket&&) noexcept;
  DevToolsSocket(const DevToolsSocket&) = delete;
  DevToolsSocket& operator=(const DevToolsSocket&) = delete;
  ~DevToolsSocket();

  // Text and binary messages in order, then one item of kind closed, ended or failed, after
  // which the queue is closed.
  const Queue<WsIncoming>& incoming() const { return incoming_; }

  Task<Result<void>> send_text(std::string_view text);
  Task<Result<void>> send_binary(std::vector<std::uint8_t> bytes);
  // A close message, waiting at most `answer_limit` for Chrome's answering close.
  Task<void> close(std::chrono::milliseconds answer_limit);

 private:
  DevToolsSocket() = default;
  void abort();

  std::shared_ptr<WsSocket> socket_;
  Queue<WsIncoming> incoming_ = Queue<WsIncoming>::bounded(1);
  StopSignal reader_stop_;
};

}  // namespace marn
