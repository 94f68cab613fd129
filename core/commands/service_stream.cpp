#include "core/commands/service_stream.hpp"

#include <algorithm>
#include <deque>

#include <nlohmann/json.hpp>

#include "core/base/async/spawn.hpp"
#include "core/base/json_write.hpp"
#include "core/tunnel/wire_copy.hpp"
#include "core/tunnel/zoza_message.hpp"

namespace marn {

namespace {

constexpr std::size_t kMaxByBytes = 80;

// The framed messages the writer has taken off the queue and not yet sent, in order.
class Pending {
 public:
  bool empty() const { return bytes_ == 0; }
  std::size_t size() const { return bytes_; }
  // What is left of the oldest message.
  std::size_t head_size() const { return messages_.empty() ? 0 : messages_.front().size() - head_at_; }

  void push(std::vector<std::uint8_t> message) {
    bytes_ += message.size();
    if (!message.empty()) messages_.push_back(std::move(message));
  }

  // Takes the next `n` bytes as one DATA frame. A frame inside one message is encoded straight
  // from it; one that spans messages is gathered behind the frame's header.
  std::vector<std::uint8_t> take_frame(std::uint32_t stream_id, std::size_t n) {
    std::vector<std::uint8_t> frame;
    if (n <= head_size()) {
      const std::span<const std::uint8_t> head(messages_.front());
      encode_data_frame_into(stream_id, head.subspan(head_at_, n), frame);
      advance(n);
      return frame;
    }
    // Gathered straight behind the frame's header: each byte is copied once.
    frame.reserve(kDataFrameHeaderBytes + n);
    frame.resize(kDataFrameHeaderBytes);
    write_data_frame_header(frame.data(), stream_id);
    while (frame.size() < kDataFrameHeaderBytes + n) {
      const std::span<const std::uint8_t> head(messages_.front());
      const std::size_t piece = std::min(kDataFrameHeaderBytes + n - frame.size(), head.size() - head_at_);
      wire::append_bytes(frame, head.data() + head_at_, piece);
      advance(piece);
    }
    return frame;
  }

 private:
  void advance(std::size_t n) {
    bytes_ -= n;
    head_at_ += n;
    if (head_at_ == messages_.front().size()) {
      messages_.pop_front();
      head_at_ = 0;
    }
  }

  std::deque<std::vector<std::uint8_t>> messages_;
  std::size_t head_at_ = 0;
  std::size_t bytes_ = 0;
};

// Takes framed messages off the queue in order and sends their bytes as DATA frames of at most
// 32768 bytes, every frame only after its credit was taken from the window. A frame packs what
// is queued at that moment, across message bounds, and never waits for more. When the window
// can't cover such a frame, the frame carries only what is left of the oldest message, as a
// writer of one message at a time would. Ends when the queue is closed and drained, the window
// closes, or `stop` is set; then closes the queue, so senders learn the writer is gone.
Task<void> stream_writer_task(Queue<std::vector<std::uint8_t>> queue, Credit window, ZozaTx zoza_tx,
                              std::uint32_t stream_id, StopSignal stop) {
  Pending pending;
  for (;;) {
    if (pending.empty()) {
      auto message = co_await queue.recv(stop);
      if (!message) break;
      pending.push(std::move(*message));
      continue;  // adds what else is queued, or waits again after an empty message
    }
    while (pending.size() < kMaxDataBytes) {
      auto more = queue.try_recv();
      if (!more) break;
      pending.push(std::move(*more));
    }
    std::size_t piece = std::min(kMaxDataBytes, pending.size());
    if (window.available() < piece) piece = std::min(kMaxDataBytes, pending.head_size());
    auto credit = co_await window.take(piece, stop);
    if (!credit) break;
    ZozaMessage message_out = ZozaMessage::binary(pending.take_frame(stream_id, piece));
    auto sent = co_await zoza_tx.send(std::move(message_out), stop);
    if (!sent) break;
  }
  queue.close();
}

Received received(Received::Kind kind) {
  Received r;
  r.kind = kind;
  return r;
}

Received bad(std::string error) {
  Received r;
  r.kind = Received::Kind::bad;
  r.error = std::move(error);
  return r;
}

// Reads the payload where it lies in the receive buffer: JSON is parsed from it, binary data
// copied out once.
Received classify(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return bad("unknown message kind");
  switch (payload.front()) {
    case static_cast<std::uint8_t>(MessageKind::json): {
      const std::string_view text(reinterpret_cast<const char*>(payload.data()) + 1, payload.size() - 1);
      auto parsed = parse_json(text);
      if (!parsed) return bad("bad message: " + parsed.error().text);
      Received r;
      r.kind = Received::Kind::json;
      r.json = std::move(parsed).value();
      return r;
    }
    case static_cast<std::uint8_t>(MessageKind::binary): {
      Received r;
      r.kind = Received::Kind::binary;
      r.bytes.reserve(payload.size() - 1);
      wire::append_bytes(r.bytes, payload.data() + 1, payload.size() - 1);
      return r;
    }
    default:
      return bad("unknown message kind");
  }
}

bool allowed_by_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '.' || c == '@' || c == ' ';
}

}  // namespace

ServiceStream::ServiceStream(const StreamTask& task, const Executor& ex)
    : zoza_tx_(task.zoza_tx),
      in_flight_(task.in_flight),
      owed_(task.owed),
      incoming_(task.incoming),
      out_tx_(Queue<std::vector<std::uint8_t>>::bounded(kServiceQueueMessages)),
      writer_stop_(task.stop.child()),
      stop_(task.stop),
      stream_id_(task.stream_id) {
  writer_ended_ = spawn(ex, stream_writer_task(out_tx_, task.window, zoza_tx_, stream_id_, writer_stop_),
                        "stream-writer");
}

ServiceStream::~ServiceStream() {
  if (finished_) return;
  out_tx_.close();
  writer_stop_.request_stop();
}

Task<Received> ServiceStream::recv_message() { return receive(std::nullopt); }

Task<Received> ServiceStream::first_request_timeout(std::chrono::milliseconds limit) {
  return receive(deadline(limit));
}

Task<Received> ServiceStream::receive(std::optional<Deadline> limit) {
  for (;;) {
    auto cut = peek_message(buf_);
    if (!cut) {
      // The length prefix can't be skipped, so nothing after it can be read: the incoming side
      // is over, and the buffer need not be kept.
      ended_ = true;
      buf_.consume(buf_.size());
      co_return bad(cut.error().text);
    }
    if (cut->has_value()) {
      Received r = classify(**cut);
      buf_.consume((*cut)->size() + 4);
      co_return r;
    }
    if (ended_) co_return received(Received::Kind::ended);

    WaitLimits limits;
    limits.stop = stop_;
    if (limit) limits.at = limit->at;
    auto item = co_await incoming_.recv(limits);
    if (item.stopped()) co_return received(Received::Kind::stopped);
    if (item.timed_out()) co_return received(Received::Kind::timed_out);
    if (item.closed() || item->kind == StreamInput::Kind::end) {
      ended_ = true;
      continue;
    }
    const auto& chunk = item->bytes;
    if (chunk.empty()) continue;
    buf_.append(chunk);
    std::uint64_t n = chunk.size();
    // Credit goes back on arrival, before the service takes the message, so a service that is
    // busy never holds the box up; in batches when the table gave the stream a counter for them.
    if (owed_) {
      if (owed_->fetch_add(n) + n < kCreditReturnBatch) continue;
      n = owed_->exchange(0);
      if (n == 0) continue;
    }
    in_flight_->fetch_sub(n);
    Frame window = frame::Window{stream_id_, static_cast<std::uint32_t>(n)};
    ZozaMessage grant = ZozaMessage::binary(encode_frame(window));
    auto sent = co_await zoza_tx_.send(std::move(grant), stop_);
    if (sent.stopped()) co_return received(Received::Kind::stopped);
  }
}

Task<bool> ServiceStream::send_message(MessageKind kind, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> built;
  built.reserve(kMessageHeadroom + bytes.size());
  built.resize(kMessageHeadroom);
  wire::append_bytes(built, bytes.data(), bytes.size());
  co_return co_await send_built(kind, std::move(built));
}

Task<bool> ServiceStream::send_built(MessageKind kind, std::vector<std::uint8_t> built) {
  wire::put_be32(built.data(), static_cast<std::uint32_t>(built.size() - 4));
  built[4] = static_cast<std::uint8_t>(kind);
  auto queued = co_await out_tx_.send(std::move(built), stop_);
  co_return queued.has_value();
}

Task<bool> ServiceStream::send_json(const nlohmann::json& value) {
  const std::string text = write_sorted(value);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  co_return co_await send_message(MessageKind::json, bytes);
}

Task<bool> ServiceStream::send_declared_json(const nlohmann::ordered_json& value) {
  const std::string text = write_declared(value);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  co_return co_await send_message(MessageKind::json, bytes);
}

Task<void> ServiceStream::finish_stream(std::optional<std::string> reason) {
  if (finished_) co_return;
  finished_ = true;
  out_tx_.close();
  // A stopped stream has left the table, which (or the box) has reset it already; the box may
  // have given its id to a new stream, so nothing more is sent for it.
  if (reason) {
    writer_stop_.request_stop();
    if (!stop_.stopped()) {
      Frame reset = frame::Reset{stream_id_, std::move(*reason)};
      co_await send_zoza_frame(zoza_tx_, std::move(reset));
    }
  } else {
    // Its writer ends on the same stop.
    auto drained = co_await next_of(writer_ended_, stop_);
    (void)drained;
    if (!stop_.stopped()) {
      Frame end = frame::End{stream_id_};
      co_await send_zoza_frame(zoza_tx_, std::move(end));
    }
  }
  buf_.consume(buf_.size());
  ended_ = true;
}

Task<void> send_open_ok(const StreamTask& task) {
  Frame ok = frame::OpenOk{task.stream_id};
  co_await send_zoza_frame(task.zoza_tx, std::move(ok));
}

std::optional<std::string> text_member(const JsonValue& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const JsonValue* member = value.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

std::string read_by(const JsonValue& request) {
  auto by = text_member(request, "by");
  if (!by || by->empty() || by->size() > kMaxByBytes || !std::all_of(by->begin(), by->end(), allowed_by_char)) {
    return "box";
  }
  return std::move(*by);
}

bool is_request_of(const JsonValue& value, std::string_view t) {
  auto got = text_member(value, "t");
  return got && *got == t;
}

Task<std::optional<JsonValue>> take_first_request(ServiceStream& stream, std::chrono::milliseconds limit,
                                                  std::function<bool(const JsonValue&)> accept,
                                                  std::string reason) {
  auto first = co_await stream.first_request_timeout(limit);
  if (first.kind == Received::Kind::stopped) {
    co_await stream.finish_stream("stopped on the computer");
    co_return std::nullopt;
  }
  if (first.is_json() && accept(first.json)) co_return std::move(first.json);
  co_await stream.finish_stream(std::move(reason));
  co_return std::nullopt;
}

Task<bool> send_waiting(ServiceStream& stream, std::string_view text) {
  nlohmann::json message = {{"t", "waiting"}, {"message", std::string(text)}};
  co_return co_await stream.send_json(message);
}

Task<void> refuse(ServiceStream& stream, std::string_view reason) {
  nlohmann::json message = {{"t", "refused"}, {"message", std::string(reason)}};
  (void)co_await stream.send_json(message);
  co_await stream.finish_stream();
}

}  // namespace marn
