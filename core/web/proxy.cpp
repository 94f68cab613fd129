#include "core/web/proxy.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/base/async/blocking.hpp"
#include "core/base/async/spawn.hpp"
#include "core/base/durations.hpp"
#include "core/model/activity_log.hpp"
#include "core/tunnel/zoza_host.hpp"
#include "core/tunnel/host_policy.hpp"
#include "core/model/activity_task.hpp"
#include "core/web/dial.hpp"

namespace marn {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Credit for bytes written to the destination goes back in batches above this size, or as soon
// as the box has nothing more queued.
constexpr std::uint64_t kCreditBatch = 0xffff;
// How long the copy directions may take to wind down once the copying stopped; each of their
// waits ends on the stop, so this is only a backstop.
constexpr auto kWindDown = std::chrono::seconds(5);

struct Reached {
  std::shared_ptr<tcp::socket> socket;
  SocketAddress address;
};

// The copying, shared by its two directions. Everything runs on the stream's executor, one
// step at a time, so the socket sees at most one read and one write at once.
struct Carry {
  StreamTask task;
  std::shared_ptr<tcp::socket> socket;
  // The stream's stop, or the end of the copying after a RESET: no frame follows a RESET.
  StopSignal stop;
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
  std::atomic<bool> reset_sent{false};

  // Sends RESET once and ends both directions.
  Task<void> reset(std::string_view reason) {
    if (reset_sent.exchange(true)) co_return;
    stop.request_stop();
    Frame frame = frame::Reset{task.stream_id, std::string(reason)};
    co_await send_zoza_frame(task.zoza_tx, std::move(frame));
  }
};

// Destination to box: each read lands in the DATA frame that carries it, behind its header, and
// is sent within the credit. The frame is allocated only once the socket is readable, so an idle
// stream holds no buffer.
Task<void> carry_down(std::shared_ptr<Carry> c) {
  ZozaHost& services = *c->task.services;
  error_code blocking_ignored;
  c->socket->non_blocking(true, blocking_ignored);
  // A read that filled its frame most likely left more behind: the next one is tried at once,
  // and only an empty socket is waited on.
  bool more = false;
  for (;;) {
    if (c->stop.stopped()) co_return;
    error_code ec;
    if (!more) {
      auto [wait_ec] = co_await c->socket->async_wait(tcp::socket::wait_read, kAwait);
      if (c->stop.stopped()) co_return;
      ec = wait_ec;
    }
    std::vector<std::uint8_t> message;
    std::size_t n = 0;
    if (!ec) {
      message.resize(kDataFrameHeaderBytes + kMaxDataBytes);
      n = c->socket->read_some(net::buffer(message.data() + kDataFrameHeaderBytes, kMaxDataBytes), ec);
      more = n == kMaxDataBytes;
      if (ec == net::error::would_block || ec == net::error::try_again) {
        more = false;
        continue;
      }
    }
    if (ec == net::error::connection_reset) {
      co_await c->reset(kDestinationReset);
      co_return;
    }
    if (ec || n == 0) {
      Frame end = frame::End{c->task.stream_id};
      co_await send_zoza_frame(c->task.zoza_tx, std::move(end));
      co_return;
    }
    auto credit = co_await c->task.window.take(n, c->stop);
    if (!credit) co_return;
    c->down.fetch_add(n);
    services.bytes_down.fetch_add(n);
    message.resize(kDataFrameHeaderBytes + n);
    write_data_frame_header(message.data(), c->task.stream_id);
    auto sent = co_await c->task.zoza_tx.send(ZozaMessage::binary(std::move(message)), c->stop);
    if (!sent) co_return;
  }
}

// The most DATA frames already queued that one write to the destination takes together.
constexpr std::size_t kWriteBatch = 8;

// Box to destination: every DATA written whole, END as a half-close, credit returned in batches.
// DATA frames already queued behind the first go out in the same write.
Task<void> carry_up(std::shared_ptr<Carry> c) {
  ZozaHost& services = *c->task.services;
  std::uint64_t pending = 0;
  std::vector<StreamInput> batch;
  std::vector<net::const_buffer> buffers;
  for (;;) {
    auto in = co_await next_of(c->task.incoming, c->stop);
    if (!in) co_return;  // stopped, or the stream left the table
    batch.clear();
    batch.push_back(std::move(*in));
    while (batch.size() < kWriteBatch && batch.back().kind == StreamInput::Kind::data) {
      auto queued = c->task.incoming.try_recv();
      if (!queued) break;
      batch.push_back(std::move(*queued));
    }
    const bool ends = batch.back().kind == StreamInput::Kind::end;
    buffers.clear();
    std::size_t size = 0;
    for (const auto& item : batch) {
      if (item.kind != StreamInput::Kind::data || item.bytes.empty()) continue;
      buffers.push_back(net::buffer(item.bytes));
      size += item.bytes.size();
    }
    if (size != 0) {
      auto [ec, n] = co_await net::async_write(*c->socket, buffers, kAwait);
      if (c->stop.stopped()) co_return;
      if (ec || n != size) {
        co_await c->reset(ec == net::error::connection_reset ? kDestinationReset : kDestinationClosed);
        co_return;
      }
      c->up.fetch_add(n);
      services.bytes_up.fetch_add(n);
      pending += n;
    }
    if (ends) {
      error_code ignored;
      c->socket->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (size == 0) continue;
    if (pending > kCreditBatch || c->task.incoming.size() == 0) {
      // Its own batches: a full one while the box keeps sending, the rest once it has paused.
      co_await return_credit_now(c->task, static_cast<std::uint32_t>(pending));
      pending = 0;
    }
  }
}

}  // namespace

Task<void> serve_proxy(StreamTask task, BlockingPool& blocking) {
  const auto start = SteadyClock::now();
  const Executor ex = co_await net::this_coro::executor;
  ZozaHost& services = *task.services;

  DialOutcome outcome = co_await dial(task.target.host, task.target.port, task.stop, services.durations);
  if (std::holds_alternative<DialStopped>(outcome)) co_return;  // stopped: nothing is sent
  if (auto* failure = std::get_if<DialFailure>(&outcome)) {
    if (failure->reason == OpenFailReason::not_allowed) {
      ActivityEvent refused = activity::Refused{task.target.host, task.target.port, failure->text};
      co_await record_activity_on(blocking, services.activity, std::move(refused));
    }
    Frame fail = frame::OpenFail{task.stream_id, failure->reason, failure->text};
    co_await send_zoza_frame(task.zoza_tx, std::move(fail));
    co_return;
  }

  Dialed& dialed = std::get<Dialed>(outcome);
  Reached reached;
  reached.address = dialed.address();
  {
    const tcp::endpoint endpoint(reached.address.ip.v6 ? tcp::v6() : tcp::v4(), 0);
    reached.socket = std::make_shared<tcp::socket>(ex, endpoint.protocol(), dialed.release());
  }
  Frame ok = frame::OpenOk{task.stream_id};
  co_await send_zoza_frame(task.zoza_tx, std::move(ok));

  auto carry = std::make_shared<Carry>();
  carry->task = task;
  carry->socket = reached.socket;
  carry->stop = task.stop.child();
  Flag down_done = spawn(ex, carry_down(carry), "proxy-down");
  Flag up_done = spawn(ex, carry_up(carry), "proxy-up");
  if (co_await next_of(down_done, carry->stop)) (void)co_await next_of(up_done, carry->stop);
  if (!down_done.is_set() || !up_done.is_set()) {
    // Stopped, or one direction reset the stream: closing the socket ends what still runs.
    carry->stop.request_stop();
    error_code ignored;
    carry->socket->close(ignored);
    const Deadline wind_down = deadline(kWindDown);
    (void)co_await next_of(down_done, wind_down);
    (void)co_await next_of(up_done, wind_down);
  }

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  ActivityEvent line = activity::Proxy{task.target.host,
                                       task.target.port,
                                       ip_text(reached.address.ip),
                                       carry->up.load(),
                                       carry->down.load(),
                                       static_cast<std::uint64_t>(ms)};
  co_await record_activity_on(blocking, services.activity, std::move(line));
}

}  // namespace marn
