#include "core/tunnel/message.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/tunnel/wire_copy.hpp"

namespace marn {
namespace {

// The length of the complete message at the front of `bytes` (prefix included), nothing when it
// is not all there yet, or the error for an announced length above the limit.
Result<std::optional<std::size_t>> complete_length(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::optional<std::size_t>{};
  const std::uint32_t length = wire::read_be32(bytes.data());
  if (length > kMaxMessageBytes) return Error(fmt::format("CDP message of {} bytes is too large", length));
  if (bytes.size() - 4 < length) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{std::size_t{length} + 4};
}

}  // namespace

void encode_message_into(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  wire::reserve_more(out, 4 + payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::uint8_t prefix[4];
  wire::put_be32(prefix, length);
  out.insert(out.end(), prefix, prefix + 4);
  wire::append_bytes(out, payload.data(), payload.size());
}

std::vector<std::uint8_t> encode_message(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + payload.size());
  encode_message_into(payload, out);
  return out;
}

void ReceiveBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Move the unread bytes to the front only when the space before them is at least as large as
  // what would move, so the cost stays proportional to the bytes received.
  if (read_ > 0 && (read_ == data_.size() || read_ >= data_.size() - read_)) {
    const std::size_t unread = data_.size() - read_;
    if (unread > 0) std::memmove(data_.data(), data_.data() + read_, unread);
    data_.resize(unread);
    read_ = 0;
  }
  wire::reserve_more(data_, bytes.size());
  wire::append_bytes(data_, bytes.data(), bytes.size());
}

void ReceiveBuffer::consume(std::size_t n) {
  read_ += n;
  if (read_ == data_.size()) {
    data_.clear();
    read_ = 0;
  }
}

Result<std::optional<std::span<const std::uint8_t>>> peek_message(const ReceiveBuffer& buffer) {
  using Peeked = std::optional<std::span<const std::uint8_t>>;
  auto length = complete_length(buffer.bytes());
  if (!length.ok()) return std::move(length).error();
  if (!*length) return Peeked{};
  return Peeked{buffer.bytes().subspan(4, **length - 4)};
}

Result<std::optional<std::vector<std::uint8_t>>> decode_message(ReceiveBuffer& buffer) {
  auto length = complete_length(buffer.bytes());
  if (!length.ok()) return std::move(length).error();
  if (!*length) return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::uint8_t> payload;
  payload.reserve(**length - 4);
  wire::append_bytes(payload, buffer.bytes().data() + 4, **length - 4);
  buffer.consume(**length);
  return std::optional<std::vector<std::uint8_t>>{std::move(payload)};
}

Result<std::optional<std::vector<std::uint8_t>>> decode_message(std::vector<std::uint8_t>& buffer) {
  auto length = complete_length(buffer);
  if (!length.ok()) return std::move(length).error();
  if (!*length) return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::uint8_t> payload;
  payload.reserve(**length - 4);
  wire::append_bytes(payload, buffer.data() + 4, **length - 4);
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**length));
  return std::optional<std::vector<std::uint8_t>>{std::move(payload)};
}

}  // namespace marn
