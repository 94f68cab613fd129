#pragma once

// Length-prefixed messages inside a stream, and their reader. Core/tunnel, pure code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.hpp"

namespace marn {

// Messages inside a stream: a u32 big-endian payload length, then the payload. DATA frame
// boundaries mean nothing to it.

// Largest payload a reader accepts.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// The payload with its length prefix, in one buffer sized once. Does not check the length.
std::vector<std::uint8_t> encode_message(std::span<const std::uint8_t> payload);
// The same, appended to `out`, so a sender can reuse one buffer.
void encode_message_into(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);

// The bytes of DATA frames received but not yet cut into messages. Taking a message from the
// front only advances a read position; the unread bytes move to the front of the storage when
// that saves more than it costs, so a chunk of many small messages is not shifted once per
// message. Owned by one stream's reader; not shared.
class ReceiveBuffer {
 public:
  void append(std::span<const std::uint8_t> bytes);
  // The unread bytes.
  std::span<const std::uint8_t> bytes() const { return {data_.data() + read_, data_.size() - read_}; }
  std::size_t size() const { return data_.size() - read_; }
  bool empty() const { return size() == 0; }
  // Drops `n` unread bytes from the front; `n` is at most size().
  void consume(std::size_t n);

 private:
  std::vector<std::uint8_t> data_;
  std::size_t read_ = 0;
};

// Takes one message from the front of the buffer:
// - nothing: no complete message yet, the buffer unchanged;
// - the payload: it and its prefix removed from the front;
// - the error "CDP message of {} bytes is too large" as soon as the four length bytes announce
//   more than kMaxMessageBytes; the buffer unchanged, so every later call gives it again.
Result<std::optional<std::vector<std::uint8_t>>> decode_message(ReceiveBuffer& buffer);
// The payload of the complete message at the front, left in the buffer (the caller consumes
// it and its 4-byte prefix when done), so a reader can take it without an extra copy; nothing
// and the error as decode_message.
Result<std::optional<std::span<const std::uint8_t>>> peek_message(const ReceiveBuffer& buffer);
// The same over a plain byte vector; the bytes after a message move to its front.
Result<std::optional<std::vector<std::uint8_t>>> decode_message(std::vector<std::uint8_t>& buffer);

}  // namespace marn
