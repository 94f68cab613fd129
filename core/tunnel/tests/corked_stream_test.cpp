// The corking layer under the zoza's WebSocket: what is corked leaves in order and whole, with
// Beast's own answers (pongs, the close handshake) among it, over TCP and over TLS; a write that
// comes while one is in flight waits for it; a closed socket fails what waits, never hangs.

#include "core/tunnel/corked_stream.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "tools/devbox/devbox_process.hpp"

namespace marn {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;
using Cork = CorkedStream<tcp::socket>;

// Runs the context until `done` holds, or fails the test after a while.
bool run_until(net::io_context& io, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    io.restart();
    io.run_one_for(10ms);
  }
  return true;
}

// A connected pair on 127.0.0.1: `near` under the cork, `far` plain.
struct Pair {
  explicit Pair(net::io_context& io) : near(io), far(io) {
    tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    near.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(far);
  }
  Cork near;
  tcp::socket far;
};

std::string read_far(tcp::socket& far, std::size_t n) {
  std::string got(n, '\0');
  net::read(far, net::buffer(got));
  return got;
}

struct Completion {
  std::optional<error_code> ec;
  auto handler() {
    return [this](error_code e, std::size_t = 0) { ec = e; };
  }
};

TEST(CorkedStream, CorkedWritesWaitForTheFlushAndLeaveInOrder) {
  net::io_context io;
  Pair p(io);
  p.near.cork(true);
  Completion a, b;
  net::async_write(p.near, net::buffer(std::string_view("first ")), a.handler());
  ASSERT_TRUE(run_until(io, [&] { return a.ec.has_value(); }));
  net::async_write(p.near, net::buffer(std::string_view("second")), b.handler());
  ASSERT_TRUE(run_until(io, [&] { return b.ec.has_value(); }));
  EXPECT_FALSE(*a.ec);
  EXPECT_FALSE(*b.ec);
  // Loopback delivers as it sends: nothing sent, nothing there.
  EXPECT_EQ(p.far.available(), 0u);
  EXPECT_EQ(p.near.buffered(), 12u);

  Completion flushed;
  p.near.async_flush(flushed.handler());
  ASSERT_TRUE(run_until(io, [&] { return flushed.ec.has_value(); }));
  EXPECT_FALSE(*flushed.ec);
  EXPECT_EQ(read_far(p.far, 12), "first second");
  EXPECT_EQ(p.near.buffered(), 0u);

  // Past the limit a write goes out at once, with what waited before it.
  p.near.set_limit(8);
  Completion c, d;
  net::async_write(p.near, net::buffer(std::string_view("12345")), c.handler());
  ASSERT_TRUE(run_until(io, [&] { return c.ec.has_value(); }));
  EXPECT_EQ(p.far.available(), 0u);
  net::async_write(p.near, net::buffer(std::string_view("67890")), d.handler());
  ASSERT_TRUE(run_until(io, [&] { return d.ec.has_value(); }));
  EXPECT_EQ(read_far(p.far, 10), "1234567890");
}

// Uncorks and starts a flush, then a write of "tail" behind it, and lets the context run a while:
// with the far end not reading, the flush stays in flight.
void flush_then_write_tail(net::io_context& io, Pair& p, Completion& flushed, Completion& late) {
  p.near.cork(false);
  p.near.async_flush(flushed.handler());
  net::async_write(p.near, net::buffer(std::string_view("tail")), late.handler());
  io.restart();
  io.run_for(50ms);
}

TEST(CorkedStream, AWriteDuringAFlushWaitsForItAndAClosedSocketFailsBoth) {
  net::io_context io;
  // More than the kernel's buffers take while the far end doesn't read: the flush stays in flight.
  const std::string big(64 << 20, 'x');
  {
    Pair p(io);
    p.near.cork(true);
    Completion corked, flushed, late;
    net::async_write(p.near, net::buffer(std::string_view("head")), corked.handler());
    ASSERT_TRUE(run_until(io, [&] { return corked.ec.has_value(); }));
    p.near.set_limit(big.size() + 8);
    corked.ec.reset();
    net::async_write(p.near, net::buffer(big), corked.handler());
    ASSERT_TRUE(run_until(io, [&] { return corked.ec.has_value(); }));
    flush_then_write_tail(io, p, flushed, late);
    EXPECT_FALSE(flushed.ec.has_value());
    EXPECT_FALSE(late.ec.has_value());

    // The far end reads it all: the flush's bytes, then the late write's, both complete.
    std::string got;
    std::thread reader([&] { got = read_far(p.far, 4 + big.size() + 4); });
    ASSERT_TRUE(run_until(io, [&] { return flushed.ec && late.ec; }));
    reader.join();
    EXPECT_FALSE(*flushed.ec);
    EXPECT_FALSE(*late.ec);
    EXPECT_EQ(got.substr(0, 4), "head");
    EXPECT_EQ(got.substr(got.size() - 4), "tail");
  }
  {
    Pair p(io);
    Completion flushed, late, after;
    p.near.cork(true);
    p.near.set_limit(big.size());
    net::async_write(p.near, net::buffer(big), flushed.handler());
    ASSERT_TRUE(run_until(io, [&] { return flushed.ec.has_value(); }));
    flushed.ec.reset();
    flush_then_write_tail(io, p, flushed, late);
    ASSERT_FALSE(flushed.ec.has_value());
    // An abort closes the socket under the flush in flight: it and the write waiting fail.
    p.near.lowest_layer().close();
    ASSERT_TRUE(run_until(io, [&] { return flushed.ec && late.ec; }));
    EXPECT_TRUE(*flushed.ec);
    EXPECT_TRUE(*late.ec);
    // And so does everything after, corked or not.
    p.near.cork(true);
    net::async_write(p.near, net::buffer(std::string_view("more")), after.handler());
    ASSERT_TRUE(run_until(io, [&] { return after.ec.has_value(); }));
    EXPECT_TRUE(*after.ec);
  }
}

// A WebSocket client over the cork against a plain Beast server, over TCP or TLS.
class CorkedWebSocket : public ::testing::TestWithParam<bool> {
 protected:
  using PlainClient = websocket::stream<Cork>;
  using SecureClient = websocket::stream<ssl::stream<Cork>>;
  using PlainServer = websocket::stream<tcp::socket>;
  using SecureServer = websocket::stream<ssl::stream<tcp::socket>>;

  template <class F>
  decltype(auto) client(F&& f) {
    if (auto* s = std::get_if<SecureClient>(&client_)) return f(*s);
    return f(std::get<PlainClient>(client_));
  }
  template <class F>
  decltype(auto) server(F&& f) {
    if (auto* s = std::get_if<SecureServer>(&server_)) return f(*s);
    return f(std::get<PlainServer>(server_));
  }
  Cork& cork() {
    if (auto* s = std::get_if<SecureClient>(&client_)) return s->next_layer().next_layer();
    return std::get<PlainClient>(client_).next_layer();
  }

  void SetUp() override {
    auto made = make_test_ca(dir_.path());
    ASSERT_TRUE(made) << made.error().full();
    ca_ = *made;
    server_tls_.use_certificate_chain_file(ca_.server_cert.string());
    server_tls_.use_private_key_file(ca_.server_key.string(), ssl::context::pem);
    client_tls_.load_verify_file(ca_.ca_cert.string());
    client_tls_.set_verify_mode(ssl::verify_peer);

    tcp::acceptor acceptor(io_, {net::ip::make_address("127.0.0.1"), 0});
    if (GetParam()) {
      client_.emplace<SecureClient>(io_, client_tls_);
      server_.emplace<SecureServer>(io_, server_tls_);
    } else {
      client_.emplace<PlainClient>(io_);
      server_.emplace<PlainServer>(io_);
    }
    bool client_ready = false, server_ready = false;
    client([&](auto& ws) {
      boost::beast::get_lowest_layer(ws).connect(acceptor.local_endpoint());
      return 0;
    });
    server([&](auto& ws) {
      acceptor.accept(boost::beast::get_lowest_layer(ws));
      return 0;
    });
    net::co_spawn(io_, client_handshake(client_ready), net::detached);
    net::co_spawn(io_, server_handshake(server_ready), net::detached);
    ASSERT_TRUE(run_until(io_, [&] { return client_ready && server_ready; }));
    client([](auto& ws) {
      ws.binary(true);
      return 0;
    });
  }

  net::awaitable<void> client_handshake(bool& ready) {
    if (auto* s = std::get_if<SecureClient>(&client_)) {
      co_await s->next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
    }
    co_await client([](auto& ws) { return ws.async_handshake("127.0.0.1", "/", net::use_awaitable); });
    ready = true;
  }
  net::awaitable<void> server_handshake(bool& ready) {
    if (auto* s = std::get_if<SecureServer>(&server_)) {
      co_await s->next_layer().async_handshake(ssl::stream_base::server, net::use_awaitable);
    }
    co_await server([](auto& ws) { return ws.async_accept(net::use_awaitable); });
    ready = true;
  }

  // A client write; true when it completed without error.
  bool client_write(const std::string& text) {
    std::optional<error_code> done;
    client([&](auto& ws) {
      ws.async_write(net::buffer(text), [&](error_code ec, std::size_t) { done = ec; });
      return 0;
    });
    return run_until(io_, [&] { return done.has_value(); }) && !*done;
  }

  net::io_context io_;
  testing::TempDir dir_;
  TestCa ca_;
  ssl::context server_tls_{ssl::context::tls_server};
  ssl::context client_tls_{ssl::context::tls_client};
  std::variant<std::monostate, PlainClient, SecureClient> client_;
  std::variant<std::monostate, PlainServer, SecureServer> server_;
};

// The client's reader answers the server's ping while the writer has a message corked: the
// pong follows that message and precedes the next, each frame whole.
TEST_P(CorkedWebSocket, APongWrittenMidBatchKeepsItsPlace) {
  std::vector<std::string> seen;  // what the server took in, in order
  server([&](auto& ws) {
    ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::pong) seen.emplace_back("pong");
    });
    return 0;
  });
  boost::beast::flat_buffer client_in;
  client([&](auto& ws) {
    ws.async_read(client_in, [](error_code, std::size_t) {});
    return 0;
  });

  cork().cork(true);
  ASSERT_TRUE(client_write(std::string(1000, 'a')));
  const std::size_t first = cork().buffered();
  std::optional<error_code> pinged;
  server([&](auto& ws) {
    ws.async_ping({}, [&](error_code ec) { pinged = ec; });
    return 0;
  });
  ASSERT_TRUE(run_until(io_, [&] { return pinged && cork().buffered() > first; }));
  ASSERT_TRUE(client_write(std::string(1000, 'b')));
  cork().cork(false);
  std::optional<error_code> flushed;
  cork().async_flush([&](error_code ec) { flushed = ec; });
  ASSERT_TRUE(run_until(io_, [&] { return flushed.has_value(); }));
  EXPECT_FALSE(*flushed);

  for (int i = 0; i < 2; ++i) {
    boost::beast::flat_buffer in;
    std::optional<error_code> read;
    server([&](auto& ws) {
      ws.async_read(in, [&](error_code ec, std::size_t) { read = ec; });
      return 0;
    });
    ASSERT_TRUE(run_until(io_, [&] { return read.has_value(); }));
    ASSERT_FALSE(*read) << read->message();
    seen.push_back(boost::beast::buffers_to_string(in.data()).substr(0, 1));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "pong", "b"}));
}

// The server closes while the client's writer has a message corked: the client's reader answers
// the close and tears down (which waits for the server) without waiting for a flush that comes
// only with the writer's next message.
TEST_P(CorkedWebSocket, TheCloseHandshakeNeverWaitsBehindTheCork) {
  cork().cork(true);
  ASSERT_TRUE(client_write("corked"));
  std::optional<error_code> client_read, server_closed;
  boost::beast::flat_buffer client_in;
  client([&](auto& ws) {
    ws.async_read(client_in, [&](error_code ec, std::size_t) { client_read = ec; });
    return 0;
  });
  server([&](auto& ws) {
    ws.async_close(websocket::close_code::going_away, [&](error_code ec) { server_closed = ec; });
    return 0;
  });
  ASSERT_TRUE(run_until(io_, [&] { return client_read && server_closed; }));
  EXPECT_EQ(*client_read, websocket::error::closed) << client_read->message();
}

INSTANTIATE_TEST_SUITE_P(Over, CorkedWebSocket, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

}  // namespace
}  // namespace marn
