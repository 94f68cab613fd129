#pragma once

// The tunnel's binary frames and their codec. Core/tunnel, pure code.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/model/open_fail.hpp"

namespace marn {

// Tunnel frames: each binary message on the zoza is one frame naming one stream by a 32-bit id.
// Layout: type (1 byte, 1 to 7), stream id (u32 big-endian), payload (the rest, by type).

// The payload of OPEN. Without a service it names the destination of a home-internet stream;
// with one, `host` and `port` are not used.
struct OpenTarget {
  std::string host;  // empty when absent
  std::uint16_t port = 0;  // 0 when absent
  std::optional<std::string> service;

  bool operator==(const OpenTarget&) const = default;
};

namespace frame {

struct Open {
  std::uint32_t stream_id = 0;
  OpenTarget target;
  bool operator==(const Open&) const = default;
};
struct OpenOk {
  std::uint32_t stream_id = 0;
  bool operator==(const OpenOk&) const = default;
};
struct OpenFail {
  std::uint32_t stream_id = 0;
  OpenFailReason reason = OpenFailReason::other;
  std::string message;
  bool operator==(const OpenFail&) const = default;
};
struct Data {
  std::uint32_t stream_id = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Data&) const = default;
};
struct Window {
  std::uint32_t stream_id = 0;
  std::uint32_t credit = 0;
  bool operator==(const Window&) const = default;
};
struct End {
  std::uint32_t stream_id = 0;
  bool operator==(const End&) const = default;
};
struct Reset {
  std::uint32_t stream_id = 0;
  std::string reason;
  bool operator==(const Reset&) const = default;
};

// Type bytes on the wire.
enum class Type : std::uint8_t { open = 1, open_ok = 2, open_fail = 3, data = 4, window = 5, end = 6, reset = 7 };

}  // namespace frame

// The variants in wire order: index + 1 is the type byte.
using Frame = std::variant<frame::Open, frame::OpenOk, frame::OpenFail, frame::Data, frame::Window, frame::End,
                           frame::Reset>;

frame::Type frame_type(const Frame& f);
std::uint32_t frame_stream_id(const Frame& f);

// The complete binary message of a frame. Cannot fail.
std::vector<std::uint8_t> encode_frame(const Frame& f);
// The same, appended to `out`: a sender can reuse one buffer.
void encode_frame_into(const Frame& f, std::vector<std::uint8_t>& out);
// A DATA frame straight from the caller's bytes, appended to `out`, so the hot path builds no
// owned copy first.
void encode_data_frame_into(std::uint32_t stream_id, std::span<const std::uint8_t> bytes,
                            std::vector<std::uint8_t>& out);

// The header of a DATA frame, written in place in front of bytes already where they belong.
constexpr std::size_t kDataFrameHeaderBytes = 5;
void write_data_frame_header(std::uint8_t* out, std::uint32_t stream_id);

// Reads one binary message as a frame, or gives the error that makes the connection drop it.
// No side effects.
Result<Frame> decode_frame(std::span<const std::uint8_t> message);
// The same, taking the message's storage: a DATA frame's payload that fills at least half of
// it stays in it, moved over its header instead of copied into a new buffer.
Result<Frame> decode_frame(std::vector<std::uint8_t>&& message);

}  // namespace marn
