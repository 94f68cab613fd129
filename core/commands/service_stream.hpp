#pragma once

// A service's end of one tunnel stream: the exec, file and screen services talk to the box in
// whole messages through it and never touch frames.
//
// Every message is framed by a u32 big-endian length and starts with a kind byte (MessageKind).
// Incoming DATA is cut into messages, and its credit goes back to the box as each chunk arrives,
// so a busy service never stalls the box. Outgoing messages go through a queue of 16 to the
// stream's writer task, which packs the bytes of the messages queued at the moment into DATA
// frames of at most 32768 bytes (a message may span frames), each sent only within the box's
// credit. The stream ends with END (after everything queued) or RESET.
//
// Owned by the service's task, which keeps it in its frame; the writer task runs beside it on
// the same executor. Only the in-flight counter, the send window and the zoza's queue are
// shared (with the stream table and the connection).
//
//   co_await send_open_ok(task);
//   ServiceStream stream(task, co_await boost::asio::this_coro::executor);
//   auto request = co_await take_first_request(stream, limits.first_request, is_screen, "expected a screen request");
//   if (!request) co_return;                       // the stream has been reset
//   co_await stream.send_json(reply);
//   co_await stream.finish_stream();

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/async/flag.hpp"
#include "core/base/async/queue.hpp"
#include "core/base/async/task.hpp"
#include "core/base/json.hpp"
#include "core/tunnel/message.hpp"
#include "core/tunnel/stream_task.hpp"

namespace marn {

// The first byte of every message payload. The box may send only json and binary.
enum class MessageKind : std::uint8_t { json = 0, binary = 1, stdout_data = 2, stderr_data = 3 };

// How many framed messages may wait for the writer before a sender waits.
constexpr std::size_t kServiceQueueMessages = 16;

// What receiving gives.
struct Received {
  enum class Kind : std::uint8_t {
    json,       // `json` holds the value
    binary,     // `bytes` holds the data of a binary message
    bad,        // `error`: the framing's error, "bad message: {}", or "unknown message kind"
    ended,      // the box ended its side and no whole message is left
    timed_out,  // only from first_request_timeout
    stopped,    // the stream's stop signal: it left the table or the computer stops it
  };

  Kind kind = Kind::ended;
  JsonValue json;
  std::vector<std::uint8_t> bytes;
  std::string error;

  bool is_json() const { return kind == Kind::json; }
};

class ServiceStream {
 public:
  // Takes the stream's handles from `task` and starts the writer on `ex`. Sends nothing: the
  // service sends OPEN_OK first (send_open_ok).
  ServiceStream(const StreamTask& task, const Executor& ex);
  // Without finish_stream, stops the writer (what it has not sent is lost) and sends no frame.
  ~ServiceStream();
  ServiceStream(const ServiceStream&) = delete;
  ServiceStream& operator=(const ServiceStream&) = delete;

  // The next message, END, or the stop. After a message the framing refuses (too large) the
  // incoming side counts as ended, so the same error isn't read again.
  Task<Received> recv_message();
  // recv_message within `limit` from now (the first-request limit, 30 s): timed_out after it.
  Task<Received> first_request_timeout(std::chrono::milliseconds limit);

  // Queues the message for the writer, waiting while 16 are queued. False when the writer is
  // gone (the window closed, the stream finished) or the stream was stopped: it is then dropped.
  Task<bool> send_message(MessageKind kind, std::span<const std::uint8_t> bytes);
  // The same for bytes read straight into a message: `built` starts with kMessageHeadroom
  // bytes of room for the framing, written in place, and the bytes follow; no copy is made.
  static constexpr std::size_t kMessageHeadroom = 5;
  Task<bool> send_built(MessageKind kind, std::vector<std::uint8_t> built);
  // A value the service built: compact, every object's keys in ascending byte order.
  Task<bool> send_json(const nlohmann::json& value);
  // A declared record: compact, members in the order they were added.
  Task<bool> send_declared_json(const nlohmann::ordered_json& value);

  // Ends the stream, once; later calls do nothing. Without a reason: waits until the writer has
  // sent everything queued (or the stream is stopped), then END. With one: the writer stops at
  // once (queued messages are lost) and RESET carries the reason.
  Task<void> finish_stream(std::optional<std::string> reason = std::nullopt);

  std::uint32_t stream_id() const { return stream_id_; }
  const StopSignal& stop() const { return stop_; }
  // END came, the incoming queue closed, or the framing failed.
  bool ended() const { return ended_; }

 private:
  Task<Received> receive(std::optional<Deadline> limit);

  ReceiveBuffer buf_;
  ZozaTx zoza_tx_;
  InFlight in_flight_;
  InFlight owed_;  // none: every chunk is credited back at once
  Queue<StreamInput> incoming_;
  Queue<std::vector<std::uint8_t>> out_tx_;
  Flag writer_ended_;
  StopSignal writer_stop_;  // a child of the stream's stop; set alone to cancel the writer
  StopSignal stop_;
  std::uint32_t stream_id_ = 0;
  bool ended_ = false;
  bool finished_ = false;
};

// Sends OPEN_OK for the task's stream: the first act of every service.
Task<void> send_open_ok(const StreamTask& task);

// A copy of the text under `key` when `value` is an object and that member is a string.
std::optional<std::string> text_member(const JsonValue& value, std::string_view key);

// The requester of a request: its "by" when that is 1 to 80 bytes of ASCII letters, digits and
// "-", "_", ":", ".", "@" or space; otherwise "box". Never shortened or cleaned.
std::string read_by(const JsonValue& request);

// Whether `value` is an object whose "t" is the text `t`.
bool is_request_of(const JsonValue& value, std::string_view t);

// Waits for the first request (within `limit`, the first-request limit) and for the stop. A JSON value
// that `accept` takes is given back. Anything else (another value, binary data, a bad message,
// the end of the stream, the limit) resets the stream with `reason`, and the stop with "stopped
// on the computer"; both give none and send no JSON reply.
Task<std::optional<JsonValue>> take_first_request(ServiceStream& stream, std::chrono::milliseconds limit,
                                                  std::function<bool(const JsonValue&)> accept,
                                                  std::string reason);

// {"message": text, "t": "waiting"}: the box hears that the person is being asked.
Task<bool> send_waiting(ServiceStream& stream, std::string_view text);

// {"message": reason, "t": "refused"}, then END.
Task<void> refuse(ServiceStream& stream, std::string_view reason);

}  // namespace marn
