#include "core/tunnel/ws_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <mutex>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/base/async/oneshot.hpp"
#include "core/base/async/spawn.hpp"
#include "core/base/url.hpp"
#include "core/tunnel/corked_stream.hpp"

namespace marn {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::size_t kWriteBufferBytes = 64 * 1024;
constexpr int kNotSentLowWater = 128 * 1024;
constexpr std::size_t kCorkCopyBytes = 4096;
// Room for the largest DATA frame and its header, so a read seldom grows the vector.
constexpr std::size_t kReadReserveBytes = 32768 + 64;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// One WebSocket to the box, over TCP or TLS. Shared by the connection's reader and writer and the
// connect task, all on the runtime thread; the write watchdog holds it only weakly.
class WsSocket : public std::enable_shared_from_this<WsSocket> {
 public:
  // The cork sits on the socket, under TLS too, so that the records of several messages leave
  // together.
  using Cork = CorkedStream<tcp::socket>;
  using Plain = websocket::stream<Cork>;
  using Secure = websocket::stream<ssl::stream<Cork>>;

  WsSocket(const Executor& ex, bool tls) : resolver_(ex), timer_(ex), tls_(ssl::context::tls_client) {
    if (tls) {
      stream_.emplace<Secure>(ex, tls_);
    } else {
      stream_.emplace<Plain>(ex);
      // Without TLS a DATA frame's bytes lie ready in Beast's buffer: copying them again costs
      // about what the system call it saves does. Small messages (credit, control) still wait
      // and leave with the next one; TLS records are copied, several to a system call.
      cork().set_copy_limit(kCorkCopyBytes);
    }
  }

  template <class F>
  decltype(auto) visit(F&& f) {
    if (auto* secure = std::get_if<Secure>(&stream_)) return f(*secure);
    return f(std::get<Plain>(stream_));
  }

  bool secure() const { return std::holds_alternative<Secure>(stream_); }
  Secure& secure_stream() { return std::get<Secure>(stream_); }
  ssl::context& tls() { return tls_; }

  tcp::socket& lowest() {
    return visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws); });
  }

  Cork& cork() {
    if (auto* secure = std::get_if<Secure>(&stream_)) return secure->next_layer().next_layer();
    return std::get<Plain>(stream_).next_layer();
  }

  void abort() {
    resolver_.cancel();
    timer_.cancel();
    boost::system::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().close(ignored);
  }

  tcp::resolver& resolver() { return resolver_; }
  net::steady_timer& timer() { return timer_; }

  std::function<void()> control_hook;
  bool stalled = false;
  std::uint64_t writes = 0;   // writes begun
  std::uint64_t writing = 0;  // the write in progress, 0 for none: a late watchdog checks it

 private:
  tcp::resolver resolver_;
  net::steady_timer timer_;
  ssl::context tls_;  // before the stream, which borrows it
  std::variant<std::monostate, Plain, Secure> stream_;
};

Result<WsTarget> parse_ws_target(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::move(url).error();
  if (url->scheme != "ws" && url->scheme != "wss") return Error(fmt::format("URL scheme {} is not ws or wss", url->scheme));
  if (!url->host || url->host->kind == UrlHost::Kind::empty) return Error("the URL has no host");
  WsTarget t;
  t.tls = url->scheme == "wss";
  t.host = url->hostname();
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = url->port ? *url->port : (t.tls ? 443 : 80);
  t.host_header = url->host_text();
  t.target = url->pathname() + url->search();
  if (t.target.empty()) t.target = "/";
  return t;
}

namespace {

// The whole connect, on the runtime thread; the result goes to whoever still waits for it.
Task<void> connect_task(std::shared_ptr<WsSocket> s, WsTarget t, WsHeaders headers,
                        OneShotSender<WsConnectOutcome> tx) {
  auto fail = [&](std::string text) {
    WsConnectOutcome out;
    out.kind = WsConnectOutcome::Kind::failed;
    out.error = std::move(text);
    tx.send(std::move(out));
  };

  auto [resolve_ec, endpoints] = co_await s->resolver().async_resolve(t.host, std::to_string(t.port), kAwait);
  if (resolve_ec) co_return fail(resolve_ec.message());
  auto [connect_ec, endpoint] = co_await net::async_connect(s->lowest(), endpoints, kAwait);
  (void)endpoint;
  if (connect_ec) co_return fail(connect_ec.message());
  boost::system::error_code ignored;
  s->lowest().set_option(tcp::no_delay(true), ignored);
  // Little unsent data waits in the kernel: queued credit can still pass our own data.
  const int lowat = kNotSentLowWater;
  (void)::setsockopt(s->lowest().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);

  if (s->secure()) {
    auto& tls = s->secure_stream().next_layer();
    if (!is_ip_literal(t.host) && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
      co_return fail("can't set the TLS server name");
    }
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(t.host));
    auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
    if (tls_ec) co_return fail(tls_ec.message());
  }

  websocket::response_type response;
  auto [ws_ec] = co_await s->visit([&](auto& ws) {
    // The caller's deadline bounds the handshake, and the zoza keeps its own keep-alive and
    // silence limit: Beast's timers would only race them.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                  false});
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    return ws.async_handshake(response, t.host_header, t.target, kAwait);
  });
  if (ws_ec) {
    if (ws_ec == websocket::error::upgrade_declined && response.result_int() != 0) {
      WsConnectOutcome out;
      out.kind = WsConnectOutcome::Kind::refused;
      out.http_status = static_cast<int>(response.result_int());
      out.error = fmt::format("HTTP error: {} {}", response.result_int(), std::string(response.reason()));
      tx.send(std::move(out));
      co_return;
    }
    co_return fail(ws_ec.message());
  }

  s->visit([&](auto& ws) {
    ws.auto_fragment(false);
    // A client masks what it sends in this buffer and writes it a buffer at a time: room for a
    // whole DATA frame makes one write of it instead of eight.
    ws.write_buffer_bytes(kWriteBufferBytes);
    ws.control_callback([raw = s.get()](websocket::frame_type, beast::string_view) {
      if (raw->control_hook) raw->control_hook();
    });
  });
  WsConnectOutcome out;
  out.kind = WsConnectOutcome::Kind::connected;
  out.socket = std::move(s);
  tx.send(std::move(out));
}

}  // namespace

Task<WsConnectOutcome> ws_connect(Executor ex, WsTarget target, WsHeaders headers, StopSignal stop, Deadline until) {
  auto socket = std::make_shared<WsSocket>(ex, target.tls);
  if (target.tls) {
    auto& tls = socket->tls();
    boost::system::error_code ec;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                    ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (target.ca_file) {
      tls.load_verify_file(*target.ca_file, ec);
    } else {
      tls.set_default_verify_paths(ec);
    }
    if (ec) {
      WsConnectOutcome out;
      out.error = fmt::format("can't load the trusted certificates: {}", ec.message());
      co_return out;
    }
  }
  auto ends = OneShot<WsConnectOutcome>::make();
  auto rx = std::move(ends.second);
  spawn(ex, connect_task(socket, std::move(target), std::move(headers), std::move(ends.first)), "zoza-connect");
  auto got = co_await rx.recv(stop, until);
  if (got) co_return std::move(*got);
  socket->abort();
  WsConnectOutcome out;
  out.kind = got.stopped() ? WsConnectOutcome::Kind::stopped
             : got.timed_out() ? WsConnectOutcome::Kind::timed_out
                               : WsConnectOutcome::Kind::failed;
  if (got.closed()) out.error = "the connect ended without an answer";
  co_return out;
}

Task<WsIncoming> ws_read(WsSocket& s) {
  WsIncoming in;
  // Straight into the message's own bytes: no second buffer to copy out of.
  in.bytes.reserve(kReadReserveBytes);
  auto buffer = net::dynamic_buffer(in.bytes);
  auto [ec, n] = co_await s.visit([&](auto& ws) { return ws.async_read(buffer, kAwait); });
  (void)n;
  if (!ec) {
    const bool text = s.visit([](auto& ws) { return ws.got_text(); });
    in.kind = text ? WsIncoming::Kind::text : WsIncoming::Kind::binary;
    co_return in;
  }
  in.bytes.clear();
  if (ec == websocket::error::closed) {
    in.kind = WsIncoming::Kind::closed;
    const auto reason = s.visit([](auto& ws) { return ws.reason(); });
    if (reason.code != websocket::close_code::none) {
      in.close = CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
    }
    co_return in;
  }
  if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
    in.kind = WsIncoming::Kind::ended;
    co_return in;
  }
  in.kind = WsIncoming::Kind::failed;
  in.error = ec.message();
  co_return in;
}

Task<Result<void>> ws_write(WsSocket& s, const ZozaMessage& m, std::chrono::milliseconds stall, bool more) {
  auto& timer = s.timer();
  const std::uint64_t write = ++s.writes;
  s.writing = write;
  timer.expires_after(stall);
  timer.async_wait([weak = s.weak_from_this(), write](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto strong = weak.lock(); strong && strong->writing == write) {
      strong->stalled = true;
      strong->abort();
    }
  });
  // A close waits for the box's answer to it: it can't wait in the buffer.
  more = more && m.kind != ZozaMessage::Kind::close;
  s.cork().cork(more);
  boost::system::error_code ec;
  switch (m.kind) {
    case ZozaMessage::Kind::binary:
    case ZozaMessage::Kind::text: {
      const bool text = m.kind == ZozaMessage::Kind::text;
      auto [write_ec, n] = co_await s.visit([&](auto& ws) {
        ws.text(text);
        return ws.async_write(net::buffer(m.bytes), kAwait);
      });
      (void)n;
      ec = write_ec;
      break;
    }
    case ZozaMessage::Kind::ping: {
      websocket::ping_data payload;
      const std::size_t size = std::min(m.bytes.size(), payload.max_size());
      payload.append(reinterpret_cast<const char*>(m.bytes.data()), size);
      auto [ping_ec] = co_await s.visit([&](auto& ws) { return ws.async_ping(payload, kAwait); });
      ec = ping_ec;
      break;
    }
    case ZozaMessage::Kind::close: {
      websocket::close_reason reason;
      reason.code = m.close_code;
      const std::size_t size = std::min(m.bytes.size(), reason.reason.max_size());
      reason.reason.append(reinterpret_cast<const char*>(m.bytes.data()), size);
      auto [close_ec] = co_await s.visit([&](auto& ws) { return ws.async_close(reason, kAwait); });
      ec = close_ec;
      break;
    }
  }
  // The last of a batch, or a failed one, sends what waits in the buffer (Beast's answers to
  // pings among it), still watched for a stall.
  if (!more || ec) {
    s.cork().cork(false);
    auto [flush_ec] = co_await s.cork().async_flush(kAwait);
    if (!ec) ec = flush_ec;
  }
  s.writing = 0;
  timer.cancel();
  if (ec) co_return Error(ec.message());
  co_return Ok{};
}

void ws_abort(WsSocket& s) { s.abort(); }

bool ws_stalled(const WsSocket& s) { return s.stalled; }

void ws_set_read_limit(WsSocket& s, std::size_t bytes) {
  s.visit([bytes](auto& ws) { ws.read_message_max(bytes); });
}

void ws_set_control_hook(WsSocket& s, std::function<void()> hook) { s.control_hook = std::move(hook); }

}  // namespace marn
