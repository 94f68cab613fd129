#include "core/tunnel/frame.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/json_reader.hpp"
#include "core/base/json_write.hpp"
#include "core/base/utf8.hpp"
#include "core/tunnel/wire_copy.hpp"

namespace marn {
namespace {

constexpr std::size_t kHeaderBytes = 5;
constexpr std::size_t kMaxHostBytes = 255;
constexpr std::size_t kMaxServiceBytes = 64;

using wire::put_be32;
using wire::read_be32;

// Appends the header of a frame whose payload has `payload` bytes, with the capacity for them.
void append_header(std::vector<std::uint8_t>& out, frame::Type type, std::uint32_t stream_id, std::size_t payload) {
  wire::reserve_more(out, kHeaderBytes + payload);
  std::uint8_t header[kHeaderBytes];
  header[0] = static_cast<std::uint8_t>(type);
  put_be32(header + 1, stream_id);
  out.insert(out.end(), header, header + kHeaderBytes);
}

void append_frame(std::vector<std::uint8_t>& out, frame::Type type, std::uint32_t stream_id, const void* bytes,
                  std::size_t n) {
  append_header(out, type, stream_id, n);
  wire::append_bytes(out, static_cast<const std::uint8_t*>(bytes), n);
}

std::string open_target_json(const OpenTarget& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!t.host.empty()) j["host"] = t.host;
  if (t.port != 0) j["port"] = t.port;
  if (t.service) j["service"] = *t.service;
  return write_declared(j);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Result<OpenTarget> read_open_target(std::span<const std::uint8_t> payload) {
  auto target = read_json_object(as_text(payload), [](ObjectReader& r) {
    OpenTarget t;
    t.host = r.optional_or<std::string>("host", "");
    t.port = r.optional_or<std::uint16_t>("port", 0);
    t.service = r.nullable<std::string>("service");
    return t;
  });
  if (!target) return std::move(target).error();
  if (target->service) {
    if (target->service->empty() || target->service->size() > kMaxServiceBytes) return Error("bad OPEN service");
  } else if (target->host.empty() || target->host.size() > kMaxHostBytes) {
    return Error("bad OPEN host");
  }
  return std::move(target).value();
}

}  // namespace

frame::Type frame_type(const Frame& f) { return static_cast<frame::Type>(f.index() + 1); }

std::uint32_t frame_stream_id(const Frame& f) {
  return std::visit([](const auto& v) { return v.stream_id; }, f);
}

void write_data_frame_header(std::uint8_t* out, std::uint32_t stream_id) {
  out[0] = static_cast<std::uint8_t>(frame::Type::data);
  put_be32(out + 1, stream_id);
}

void encode_data_frame_into(std::uint32_t stream_id, std::span<const std::uint8_t> bytes,
                            std::vector<std::uint8_t>& out) {
  append_frame(out, frame::Type::data, stream_id, bytes.data(), bytes.size());
}

void encode_frame_into(const Frame& f, std::vector<std::uint8_t>& out) {
  const frame::Type type = frame_type(f);
  const std::uint32_t id = frame_stream_id(f);
  switch (type) {
    case frame::Type::open: {
      const std::string json = open_target_json(std::get<frame::Open>(f).target);
      append_frame(out, type, id, json.data(), json.size());
      return;
    }
    case frame::Type::open_ok:
    case frame::Type::end:
      append_header(out, type, id, 0);
      return;
    case frame::Type::open_fail: {
      const auto& v = std::get<frame::OpenFail>(f);
      append_header(out, type, id, 1 + v.message.size());
      out.push_back(static_cast<std::uint8_t>(v.reason));
      out.insert(out.end(), v.message.begin(), v.message.end());
      return;
    }
    case frame::Type::data: {
      const auto& v = std::get<frame::Data>(f);
      append_frame(out, type, id, v.bytes.data(), v.bytes.size());
      return;
    }
    case frame::Type::window: {
      std::uint8_t credit[4];
      put_be32(credit, std::get<frame::Window>(f).credit);
      append_frame(out, type, id, credit, 4);
      return;
    }
    case frame::Type::reset: {
      const auto& v = std::get<frame::Reset>(f);
      append_frame(out, type, id, v.reason.data(), v.reason.size());
      return;
    }
  }
}

std::vector<std::uint8_t> encode_frame(const Frame& f) {
  std::vector<std::uint8_t> out;
  if (const auto* data = std::get_if<frame::Data>(&f)) out.reserve(kHeaderBytes + data->bytes.size());
  encode_frame_into(f, out);
  return out;
}

Result<Frame> decode_frame(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderBytes) return Error(fmt::format("frame too short ({} bytes)", message.size()));
  const std::uint8_t type = message[0];
  if (type < 1 || type > 7) return Error(fmt::format("unknown frame type 0x{:02x}", type));
  const std::uint32_t id = read_be32(message.data() + 1);
  const auto payload = message.subspan(kHeaderBytes);
  switch (static_cast<frame::Type>(type)) {
    case frame::Type::open: {
      auto target = read_open_target(payload);
      if (!target) return std::move(target).error();
      return Frame(frame::Open{id, std::move(target).value()});
    }
    case frame::Type::open_ok:
      return Frame(frame::OpenOk{id});
    case frame::Type::open_fail:
      if (payload.empty()) return Error("OPEN_FAIL without a reason");
      return Frame(frame::OpenFail{id, open_fail_reason_from_byte(payload[0]), utf8_lossy(as_text(payload.subspan(1)))});
    case frame::Type::data: {
      frame::Data data{id, {}};
      data.bytes.reserve(payload.size());
      wire::append_bytes(data.bytes, payload.data(), payload.size());
      return Frame(std::move(data));
    }
    case frame::Type::window:
      if (payload.size() != 4) return Error("WINDOW payload must be 4 bytes");
      return Frame(frame::Window{id, read_be32(payload.data())});
    case frame::Type::end:
      return Frame(frame::End{id});
    case frame::Type::reset:
      return Frame(frame::Reset{id, utf8_lossy(as_text(payload))});
  }
  return Error(fmt::format("unknown frame type 0x{:02x}", type));
}

Result<Frame> decode_frame(std::vector<std::uint8_t>&& message) {
  // A small payload is copied: it must not hold a read buffer's whole capacity while it is
  // queued, or many small frames within the window would hold far more memory than they carry.
  if (message.size() < kHeaderBytes || message[0] != static_cast<std::uint8_t>(frame::Type::data) ||
      message.size() < message.capacity() / 2) {
    return decode_frame(std::span<const std::uint8_t>(message));
  }
  frame::Data data{read_be32(message.data() + 1), std::move(message)};
  data.bytes.erase(data.bytes.begin(), data.bytes.begin() + kHeaderBytes);
  return Frame(std::move(data));
}

}  // namespace marn
