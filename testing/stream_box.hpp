#pragma once

// The test kit's box half of one stream: it stands in for the stream table and the connection
// around one StreamTask, so a service can be driven without a socket. Used by the tests and
// benchmarks of the stream services; owned by the test that plays the box.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/async/queue.hpp"
#include "core/base/async/task.hpp"
#include "core/base/durations.hpp"
#include "core/tunnel/frame.hpp"
#include "core/tunnel/message.hpp"
#include "core/tunnel/stream_task.hpp"

namespace marn::testing {

// One message of a stream: a u32 length, the kind byte, the body.
inline std::vector<std::uint8_t> framed(std::uint8_t kind, std::string_view body) {
  std::vector<std::uint8_t> payload{kind};
  payload.insert(payload.end(), body.begin(), body.end());
  return encode_message(payload);
}

// What the box sees next on its end of the stream.
struct BoxEvent {
  enum class Kind { message, end, reset, open_fail, timed_out };
  Kind kind = Kind::timed_out;
  // A message's whole payload (its kind byte first), or a RESET's or OPEN_FAIL's reason.
  std::vector<std::uint8_t> payload;
  std::string reason;

  // The message's kind byte; 255 for an empty payload.
  std::uint8_t message_kind() const { return payload.empty() ? 255 : payload[0]; }
  // The message after its kind byte.
  std::string body() const {
    return payload.empty() ? std::string() : std::string(payload.begin() + 1, payload.end());
  }
  // A JSON message's value (kind 0); the string "not a JSON message" for anything else, so a
  // comparison with what was expected fails and shows it.
  nlohmann::json as_json() const {
    if (kind != Kind::message || message_kind() != 0) return nlohmann::json("not a JSON message");
    return nlohmann::json::parse(body());
  }
};

// The box's half of one stream. The test hands `task` (a copy) to the service, delivers DATA and
// END into its incoming queue, and reads what the service sends on the zoza. Reading messages
// (next) grants the credit of every DATA frame back, as the box does when it consumes, unless
// `withhold_credit` is set; reading frames (frame) grants nothing. Touched by the test's thread,
// or by one task of the runtime (next_async); never by both at once.
class StreamBox {
 public:
  struct Options {
    StreamKind kind = StreamKind::proxy;
    std::uint32_t stream_id = 1;
    std::uint64_t window = kStreamWindow;  // the box's first grant of send credit
    bool bounded = true;                   // a zoza queue of the connection's bound
  };

  StreamBox() : StreamBox(Options{}) {}
  explicit StreamBox(Options o) {
    task.zoza_tx = o.bounded ? Queue<ZozaMessage>::bounded(kOutgoingQueueMessages) : Queue<ZozaMessage>::unbounded();
    task.window = Credit(o.window);
    task.in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    task.incoming = Queue<StreamInput>::unbounded();
    task.stream_id = o.stream_id;
    task.kind = o.kind;
  }

  // Delivers one DATA frame's bytes, counted as in flight until the service credits them back.
  TrySend deliver(std::vector<std::uint8_t> bytes) {
    task.in_flight->fetch_add(bytes.size());
    return task.incoming.try_send(StreamInput::data(std::move(bytes)));
  }
  // Delivers one message in one DATA frame.
  TrySend send_message(std::uint8_t kind, std::string_view body) { return deliver(framed(kind, body)); }
  TrySend end() { return task.incoming.try_send(StreamInput::end()); }
  // What the stream table does when the stream leaves it.
  void stop() {
    task.stop.request_stop();
    task.window.close();
    task.incoming.close();
  }

  // The next frame the stream sent, or none within the limit. Grants no credit.
  std::optional<Frame> frame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto m = task.zoza_tx.recv_blocking(deadline(limit));
    if (!m) return std::nullopt;
    return decoded(*m);
  }
  // Every frame until none comes for `quiet`.
  std::vector<Frame> frames(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    std::vector<Frame> out;
    while (auto f = frame(quiet)) out.push_back(std::move(*f));
    return out;
  }

  // The next message, END, RESET or OPEN_FAIL, or timed_out when none came within the limit.
  BoxEvent next(std::chrono::milliseconds limit = std::chrono::seconds(20)) { return next(deadline(limit)); }
  BoxEvent next(Deadline until) {
    for (;;) {
      if (auto e = buffered()) return std::move(*e);
      auto m = task.zoza_tx.recv_blocking(until);
      if (!m) return BoxEvent{};
      if (auto e = take(decoded(*m))) return std::move(*e);
    }
  }
  // The same, awaited on the runtime, for a box played by a task of its own.
  Task<BoxEvent> next_async(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const Deadline until = deadline(limit);
    for (;;) {
      if (auto e = buffered()) co_return std::move(*e);
      auto m = co_await task.zoza_tx.recv(until);
      if (!m) co_return BoxEvent{};
      if (auto e = take(decoded(*m))) co_return std::move(*e);
    }
  }

  bool opened() const { return opened_; }
  // The credit the service granted back with WINDOW frames.
  std::uint64_t credit_back() const { return credit_back_; }
  // The largest DATA frame the service sent.
  std::size_t largest_data() const { return largest_data_; }

  StreamTask task;
  bool withhold_credit = false;

 private:
  static Frame decoded(const ZozaMessage& m) {
    auto f = decode_frame(m.bytes);
    if (!f) throw std::runtime_error("the stream sent an undecodable frame: " + f.error().full());
    return std::move(f).value();
  }

  std::optional<BoxEvent> buffered() {
    auto cut = decode_message(buffer_);
    if (!cut) throw std::runtime_error("the stream sent a bad message: " + cut.error().full());
    if (!cut->has_value()) return std::nullopt;
    BoxEvent e;
    e.kind = BoxEvent::Kind::message;
    e.payload = std::move(**cut);
    return e;
  }

  // Takes one frame in; gives the event it completes, if any.
  std::optional<BoxEvent> take(Frame f) {
    if (auto* data = std::get_if<frame::Data>(&f)) {
      largest_data_ = std::max(largest_data_, data->bytes.size());
      if (!withhold_credit) task.window.add(data->bytes.size());
      buffer_.append(data->bytes);
      return buffered();
    }
    if (std::holds_alternative<frame::OpenOk>(f)) {
      opened_ = true;
    } else if (auto* w = std::get_if<frame::Window>(&f)) {
      credit_back_ += w->credit;
    } else if (std::holds_alternative<frame::End>(f)) {
      BoxEvent e;
      e.kind = BoxEvent::Kind::end;
      return e;
    } else if (auto* r = std::get_if<frame::Reset>(&f)) {
      BoxEvent e;
      e.kind = BoxEvent::Kind::reset;
      e.reason = r->reason;
      return e;
    } else if (auto* fail = std::get_if<frame::OpenFail>(&f)) {
      BoxEvent e;
      e.kind = BoxEvent::Kind::open_fail;
      e.reason = fail->message;
      return e;
    }
    return std::nullopt;
  }

  ReceiveBuffer buffer_;
  bool opened_ = false;
  std::uint64_t credit_back_ = 0;
  std::size_t largest_data_ = 0;
};

}  // namespace marn::testing
