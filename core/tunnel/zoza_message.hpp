#pragma once

// What travels to the box: whole WebSocket messages on the connection's one outgoing queue.
//
// Every task that sends on the zoza (the connection itself and every stream task) holds a copy of
// the queue's handle, `ZozaTx`; the connection's writer task is its only receiver and the only
// writer of the socket. The queue holds at most 256 messages, and a sender that finds it full
// waits for room, so a slow socket slows every sender instead of piling up memory.
//
//   co_await send_zoza_frame(task.zoza_tx, frame::OpenOk{task.stream_id});

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/async/queue.hpp"
#include "core/base/async/task.hpp"
#include "core/tunnel/frame.hpp"

namespace marn {

struct ZozaMessage {
  enum class Kind : std::uint8_t { binary, text, ping, close };

  Kind kind = Kind::binary;
  std::vector<std::uint8_t> bytes;  // the payload; the text; the ping's payload; the close reason
  std::uint16_t close_code = 0;     // kind close

  static ZozaMessage binary(std::vector<std::uint8_t> bytes);
  static ZozaMessage text(std::string_view text);
  static ZozaMessage ping(std::vector<std::uint8_t> payload = {});
  static ZozaMessage close(std::uint16_t code, std::string_view reason);
};

using ZozaTx = Queue<ZozaMessage>;

// Room on the outgoing queue, in messages.
constexpr std::size_t kOutgoingQueueMessages = 256;

// Encodes the frame as one binary message and queues it, waiting while the queue is full. Once
// the connection is gone (the queue closed) the frame is dropped without a word.
Task<void> send_zoza_frame(const ZozaTx& zoza_tx, Frame frame);

// The same for a message already built.
Task<void> send_zoza_message(const ZozaTx& zoza_tx, ZozaMessage message);

}  // namespace marn
