// The connection to the box, end to end against the devbox: the handshake, hello and welcome,
// keep-alive, the box's closes and the computer's stop and unlink.

#include "core/tunnel/connection.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/utf8.hpp"
#include "testing/app/zoza_harness.hpp"
#include "core/tunnel/ws_client.hpp"

namespace marn {
namespace {

using namespace marn::testing;

std::string b64(std::string_view bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = std::uint8_t(bytes[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

std::vector<json> controls_of(int conn) { return box("connection", json{{"conn", conn}})["controls"]; }

// Waits until the status watch holds a state of type S, and gives the status.
template <class S>
std::optional<ZozaStatus> wait_state(Services& s, std::chrono::milliseconds limit = 10s) {
  std::optional<ZozaStatus> seen;
  const bool got = eventually([&] {
    seen = s.status.get();
    return std::holds_alternative<S>(seen->state);
  }, limit);
  return got ? seen : std::nullopt;
}

TEST(Connection, SendsTheHeadersAndHelloFirst) {
  ZozaHarness h;
  RunningConnection c(h, h.config());
  auto record = wait_hello(c.conn());
  EXPECT_EQ(record["headers"]["authorization"], std::string("Bearer ") + kCredential);
  EXPECT_EQ(record["headers"]["x-vantrel-marn-device"], kDeviceId);
  EXPECT_TRUE(record["violations"].empty()) << record["violations"].dump();
  const json& hello = record["hello"];
  EXPECT_EQ(hello["protocol"], 1);
  EXPECT_EQ(hello["deviceId"], kDeviceId);
  EXPECT_EQ(hello["name"], "Test computer");
  EXPECT_EQ(hello["os"], "linux");
  EXPECT_EQ(hello["appVersion"], "0.4.1");
  EXPECT_EQ(hello["shell"], "sh");
  EXPECT_TRUE(hello["pausedUntil"].is_null());
  // The welcome names the box.
  auto status = wait_state<zoza_state::Connected>(h.services());
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<zoza_state::Connected>(status->state).box_name, "devbox");
  c.command(ZozaCommand::stop);
  auto outcome = c.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ConnectionOutcome::Kind::stopped);
}

TEST(Connection, RefusedHandshakesGiveTheirTexts) {
  struct Case {
    const char* name;
    json script;
    std::string credential;
    std::string text;  // the outcome's text, or its start when it ends with "…"
  };
  const Case cases[] = {
      {"an unknown credential", json::object(), "cred-unknown", "the box hasn't accepted this computer yet"},
      {"401 whatever the headers say", json{{"status", 401}}, kCredential, "the box hasn't accepted this computer yet"},
      {"another HTTP refusal", json{{"status", 500}}, kCredential,
       "could not reach the box: HTTP error: 500 Internal Server Error"},
      {"403", json{{"status", 403}}, kCredential, "could not reach the box: HTTP error: 403 Forbidden"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ZozaHarness h;
    (void)box("script", json{{"queue", json::array({row.script})}});
    auto config = h.config();
    config.credential = row.credential;
    RunningConnection c(h, config);
    auto outcome = c.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ConnectionOutcome::Kind::failed);
    EXPECT_EQ(outcome->error, row.text);
  }
}

TEST(Connection, UnusableConfigurationsFailBeforeConnecting) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string credential;
    std::string device;
    std::string starts;
  };
  const Case cases[] = {
      {"not a URL", "not a url", kCredential, kDeviceId, "bad endpoint: "},
      {"not a WebSocket URL", "https://127.0.0.1/zoza", kCredential, kDeviceId, "bad endpoint: "},
      // A line break would let the credential add headers of its own.
      {"a line break in the credential", devbox().ws_endpoint(), "a\r\nx-evil: 1", kDeviceId,
       "credential has invalid characters"},
      {"a control character in the device id", devbox().ws_endpoint(), kCredential, std::string("d\x01", 2),
       "credential has invalid characters"},
      {"nothing listens", "ws://127.0.0.1:1/zoza", kCredential, kDeviceId, "could not reach the box: "},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ZozaHarness h;
    const int before = connection_count();
    auto config = h.config(row.endpoint);
    config.credential = row.credential;
    config.device_id = row.device;
    RunningConnection c(h, config);
    auto outcome = c.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, ConnectionOutcome::Kind::failed);
    EXPECT_EQ(outcome->error.substr(0, row.starts.size()), row.starts) << outcome->error;
    EXPECT_EQ(connection_count(), before);
  }
}

TEST(Connection, StopDuringTheConnectSendsNothing) {
  ZozaHarness h;
  (void)box("script", json{{"queue", json::array({json{{"stall", true}}})}});
  RunningConnection c(h, h.config());
  (void)box("wait", json{{"until", "connections"}, {"count", c.conn()}});
  c.command(ZozaCommand::stop);
  auto outcome = c.outcome(3s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ConnectionOutcome::Kind::stopped);
  auto record = box("wait", json{{"until", "closed"}, {"conn", c.conn()}});
  EXPECT_TRUE(record["hello"].is_null());
  EXPECT_TRUE(box("connection", json{{"conn", c.conn()}})["controls"].empty());
  EXPECT_TRUE(std::holds_alternative<zoza_state::Idle>(h.services().status.get().state));
}

TEST(Connection, AConnectThatHangsTimesOut) {
  Durations limits;
  limits.connect = 300ms;
  ZozaHarness h(serve_echo(), limits);
  (void)box("script", json{{"queue", json::array({json{{"stall", true}}})}});
  RunningConnection c(h, h.config());
  auto outcome = c.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error, "timed out connecting to the box");
  (void)box("release");
}

TEST(Connection, WelcomesAreReadInAnyKeyOrderAndOneWithoutWindowIsIgnored) {
  ZozaHarness h;
  // No "window": not a welcome the computer reads.
  const std::string bad = R"({"t":"welcome","protocol":1,"boxName":"Box without window"})";
  (void)box("script", json{{"queue", json::array({json{{"welcome", bad}}})}});
  RunningConnection c(h, h.config());
  (void)wait_hello(c.conn());
  (void)box("send", json{{"conn", c.conn()}, {"text", R"({"window":262144,"boxName":"Box B","protocol":1,"t":"welcome"})"}});
  auto status = wait_state<zoza_state::Connected>(h.services());
  ASSERT_TRUE(status);
  EXPECT_EQ(std::get<zoza_state::Connected>(status->state).box_name, "Box B");
  c.command(ZozaCommand::stop);
  ASSERT_TRUE(c.outcome());
  std::vector<json> connected, disconnected;
  for (const auto& line : h.activity()) {
    if (line["kind"] == "connected") connected.push_back(line);
    if (line["kind"] == "disconnected") disconnected.push_back(line);
  }
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0]["boxName"], "Box B");
  ASSERT_EQ(disconnected.size(), 1u);
  EXPECT_EQ(disconnected[0]["reason"], "stopped");
}

TEST(Connection, WithoutANamedWelcomeNoDisconnectIsRecorded) {
  ZozaHarness h;
  (void)box("script", json{{"queue", json::array({json{{"welcome", nullptr}}})}});
  RunningConnection c(h, h.config());
  (void)wait_hello(c.conn());
  c.command(ZozaCommand::stop);
  ASSERT_TRUE(c.outcome());
  for (const auto& line : h.activity()) {
    EXPECT_NE(line["kind"], "connected");
    EXPECT_NE(line["kind"], "disconnected");
  }
}

Durations fast_keepalive() {
  Durations d;
  d.ping_interval = 150ms;
  d.silence_limit = 375ms;  // two and a half ticks, as 50 s is of 20 s
  return d;
}

TEST(Connection, SilenceEndsTheConnectionAtTheThirdTick) {
  ZozaHarness h(serve_echo(), fast_keepalive());
  (void)box("script", json{{"queue", json::array({json{{"welcome", nullptr}, {"answer_pings", false}}})}});
  const auto started = SteadyClock::now();
  RunningConnection c(h, h.config());
  auto outcome = c.outcome();
  const auto took = SteadyClock::now() - started;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error, "no answer from the box (asleep or offline?)");
  EXPECT_GE(took, 3 * 150ms);
  // Two pings went out before the third tick found the silence.
  EXPECT_EQ(box("connection", json{{"conn", c.conn()}})["pings"], 2);
}

TEST(Connection, ABoxThatOnlyAnswersPingsStaysConnected) {
  ZozaHarness h(serve_echo(), fast_keepalive());
  (void)box("script", json{{"queue", json::array({json{{"welcome", nullptr}}})}});
  RunningConnection c(h, h.config());
  (void)wait_hello(c.conn());
  (void)box("wait", json{{"until", "pongs_sent"}, {"conn", c.conn()}, {"count", 8}});
  EXPECT_FALSE(c.outcome(1ms));
  c.command(ZozaCommand::stop);
  auto outcome = c.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ConnectionOutcome::Kind::stopped);
}

TEST(Connection, AScreenChangeSendsStatusAndTicksCarryTheByteTotals) {
  ZozaHarness h(serve_echo(), fast_keepalive());
  RunningConnection c(h, h.config());
  (void)wait_hello(c.conn());
  h.services().screen->screen_changed().bump();
  (void)box("wait", json{{"until", "controls"}, {"conn", c.conn()}, {"count", 2}});
  auto controls = controls_of(c.conn());
  ASSERT_GE(controls.size(), 2u);
  EXPECT_EQ(controls[1]["json"]["t"], "status");
  EXPECT_EQ(controls[1]["json"]["tiers"]["homeInternet"], true);
  EXPECT_TRUE(controls[1]["json"].contains("screen"));
  // The proxy's totals reach the status at the next tick, without any stream changing.
  h.services().bytes_down += 4096;
  (void)eventually([&] { return h.services().status.get().bytes_down == 4096; }, 5s);
  EXPECT_EQ(h.services().status.get().bytes_down, 4096u);
  c.command(ZozaCommand::stop);
  ASSERT_TRUE(c.outcome());
}

// Every thread of the blocking pool is busy (lookups that hang, slow disks): hello, the
// welcome's activity line and a status still go out, and the connection stays up.
TEST(Connection, ABusyBlockingPoolHoldsNothingUp) {
  ZozaHarness h(serve_echo(), fast_keepalive());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (std::size_t i = 0; i < Runtime::kBlockingThreads; ++i) {
    h.runtime().blocking().post([released] { released.wait(); });
  }
  RunningConnection c(h, h.config());
  (void)wait_hello(c.conn());
  ASSERT_TRUE(wait_state<zoza_state::Connected>(h.services()));
  h.services().screen->screen_changed().bump();
  (void)box("wait", json{{"until", "controls"}, {"conn", c.conn()}, {"count", 2}});
  auto controls = controls_of(c.conn());
  ASSERT_GE(controls.size(), 2u);
  EXPECT_EQ(controls[1]["json"]["t"], "status");
  // Pings and pongs go on past the silence limit.
  (void)box("wait", json{{"until", "pongs_sent"}, {"conn", c.conn()}, {"count", 4}});
  EXPECT_FALSE(c.outcome(1ms));
  release.set_value();
  c.command(ZozaCommand::stop);
  auto outcome = c.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ConnectionOutcome::Kind::stopped) << outcome->error;
  // The lines queued while the pool was busy reach the log in order.
  std::vector<std::string> kinds;
  for (const auto& line : h.activity()) kinds.push_back(line["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"connected", "disconnected"}));
}

TEST(Connection, PingsFromTheBoxAreAnsweredWithTheirPayload) {
  ZozaHarness h;
  RunningConnection c(h, h.config());
  (void)wait_hello(c.conn());
  const std::string payload = b64("marn-ping-7");
  (void)box("send", json{{"conn", c.conn()}, {"ping", payload}});
  auto record = box("wait", json{{"until", "pongs"}, {"conn", c.conn()}, {"count", 1}});
  auto full = box("connection", json{{"conn", c.conn()}});
  ASSERT_EQ(full["pong_log"].size(), 1u);
  EXPECT_EQ(full["pong_log"][0]["payload"], payload);
  c.command(ZozaCommand::stop);
  ASSERT_TRUE(c.outcome());
}

TEST(Connection, EachCloseOfTheBoxHasItsOutcome) {
  struct Case {
    const char* name;
    json on_hello;
    ConnectionOutcome::Kind kind;
    std::string text;
    std::string reason;  // of the "disconnected" activity
  };
  const Case cases[] = {
      {"revoked", json{{"close", 4401}, {"reason", "revoked"}}, ConnectionOutcome::Kind::revoked, "", "revoked"},
      {"replaced", json{{"close", 4409}, {"reason", "newer"}}, ConnectionOutcome::Kind::replaced, "", "replaced"},
      {"a normal close", json{{"close", 1000}, {"reason", "maintenance"}}, ConnectionOutcome::Kind::failed,
       "the box closed the connection (maintenance)", "the box closed the connection (maintenance)"},
      {"a close without a reason", json{{"close", 4000}, {"reason", ""}}, ConnectionOutcome::Kind::failed,
       "the box closed the connection ()", "the box closed the connection ()"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ZozaHarness h;
    (void)box("script", json{{"queue", json::array({json{{"on_hello", row.on_hello}}})}});
    RunningConnection c(h, h.config());
    auto outcome = c.outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, row.kind);
    EXPECT_EQ(outcome->error, row.text);
    auto lines = h.activity();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["kind"], "disconnected");
    EXPECT_EQ(lines.back()["reason"], row.reason);
  }
}

TEST(Connection, ADroppedConnectionFails) {
  ZozaHarness h;
  (void)box("script", json{{"queue", json::array({json{{"on_hello", json{{"drop", true}}}}})}});
  RunningConnection c(h, h.config());
  auto outcome = c.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ConnectionOutcome::Kind::failed);
  const bool ended = outcome->error == "the box closed the connection";
  const bool broke = outcome->error.rfind("connection error: ", 0) == 0;
  EXPECT_TRUE(ended || broke) << outcome->error;
}

TEST(Connection, TextThatIsNotUtf8EndsTheConnection) {
  ZozaHarness h;
  RunningConnection c(h, h.config());
  (void)wait_hello(c.conn());
  (void)box("send", json{{"conn", c.conn()}, {"text_base64", b64("\xff\xfe{}")}});
  auto outcome = c.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ConnectionOutcome::Kind::failed);
  EXPECT_EQ(outcome->error.rfind("connection error: ", 0), 0u) << outcome->error;
}

TEST(Connection, BadTextAndBadFramesAreDroppedSilently) {
  ZozaHarness h;
  RunningConnection c(h, h.config());
  (void)wait_hello(c.conn());
  (void)box("send", json{{"conn", c.conn()}, {"text", "not json"}});
  (void)box("send", json{{"conn", c.conn()}, {"json", json{{"t", "status"}}}});
  (void)box("send", json{{"conn", c.conn()}, {"binary", b64("\x09\x00\x00\x00\x01")}});  // no such frame type
  (void)box("send", json{{"conn", c.conn()}, {"binary", b64("\x04\x00")}});              // cut short
  // Still connected and answering: a ping round trip.
  const std::string payload = b64("after");
  (void)box("send", json{{"conn", c.conn()}, {"ping", payload}});
  (void)box("wait", json{{"until", "pongs"}, {"conn", c.conn()}, {"count", 1}});
  EXPECT_FALSE(c.outcome(1ms));
  auto record = box("connection", json{{"conn", c.conn()}});
  EXPECT_EQ(record["controls"].size(), 1u) << "the computer answered something: " << record["controls"].dump();
  c.command(ZozaCommand::stop);
  ASSERT_TRUE(c.outcome());
}

TEST(Connection, UnlinkSaysSoThenClosesWithStopped) {
  ZozaHarness h;
  RunningConnection c(h, h.config());
  (void)wait_hello(c.conn());
  c.command(ZozaCommand::unlink);
  auto outcome = c.outcome();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, ConnectionOutcome::Kind::stopped);
  auto record = box("wait", json{{"until", "closed"}, {"conn", c.conn()}});
  auto controls = controls_of(c.conn());
  ASSERT_GE(controls.size(), 2u);
  EXPECT_EQ(controls.back()["text"], R"({"t":"unlink"})");
  EXPECT_EQ(record["close_received"]["code"], 1000);
  EXPECT_EQ(record["close_received"]["reason"], "stopped");
}

TEST(Connection, StopClosesWithStoppedAndSendsNoUnlink) {
  ZozaHarness h;
  RunningConnection c(h, h.config());
  (void)wait_hello(c.conn());
  c.command(ZozaCommand::stop);
  ASSERT_TRUE(c.outcome());
  auto record = box("wait", json{{"until", "closed"}, {"conn", c.conn()}});
  EXPECT_EQ(record["close_received"]["code"], 1000);
  EXPECT_EQ(record["close_received"]["reason"], "stopped");
  for (const auto& control : controls_of(c.conn())) EXPECT_NE(control["text"], R"({"t":"unlink"})");
}

TEST(Connection, WssChecksTheCertificate) {
  TempDir dir;
  auto ca = make_test_ca(dir.path());
  ASSERT_TRUE(ca) << ca.error().full();
  struct Case {
    const char* name;
    bool right_host;
    bool trusted;
    bool connects;
  };
  const Case cases[] = {
      {"a trusted certificate for the host", true, true, true},
      {"a certificate for another host", false, true, false},  // a stolen certificate must not pass
      {"a certificate nobody trusts", true, false, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    DevboxOptions options;
    options.tls_cert = row.right_host ? ca->server_cert : ca->wrong_host_cert;
    options.tls_key = row.right_host ? ca->server_key : ca->wrong_host_key;
    auto secure = DevboxProcess::start(options);
    ASSERT_TRUE(secure) << secure.error().full();
    ASSERT_TRUE((*secure)->call("/devbox/box/device", json{{"credential", kCredential}, {"device_id", kDeviceId}}));
    ZozaHarness h;
    ZozaConfig config = h.config((*secure)->wss_endpoint());
    if (row.trusted) config.box_ca_file = ca->ca_cert.string();
    RunningConnection c(h, config);
    if (row.connects) {
      auto status = wait_state<zoza_state::Connected>(h.services());
      EXPECT_TRUE(status);
      c.command(ZozaCommand::stop);
      auto outcome = c.outcome();
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->kind, ConnectionOutcome::Kind::stopped);
    } else {
      auto outcome = c.outcome();
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->error.rfind("could not reach the box: ", 0), 0u) << outcome->error;
    }
  }
}

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A TCP relay between the computer and the devbox that can stop carrying bytes while both
// sockets stay open: a network that went dead without a word.
class FreezableRelay {
 public:
  explicit FreezableRelay(std::uint16_t target) : target_(target), acceptor_(io_, {net::ip::make_address("127.0.0.1"), 0}) {
    net::co_spawn(io_, accept_loop(this), net::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FreezableRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void freeze() { frozen_ = true; }
  // Bytes passed on so far, both ways.
  std::uint64_t relayed() const { return relayed_; }

 private:
  static net::awaitable<void> pump(FreezableRelay* self, std::shared_ptr<tcp::socket> from,
                                   std::shared_ptr<tcp::socket> to) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      while (self->frozen_) {
        net::steady_timer t(self->io_, std::chrono::milliseconds(10));
        co_await t.async_wait(net::use_awaitable);
      }
      const std::size_t n = co_await from->async_read_some(net::buffer(buffer), net::use_awaitable);
      if (self->frozen_) continue;  // what was read as the network died is lost with it
      co_await net::async_write(*to, net::buffer(buffer.data(), n), net::use_awaitable);
      self->relayed_ += n;
    }
  }
  static net::awaitable<void> accept_loop(FreezableRelay* self) {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(co_await self->acceptor_.async_accept(net::use_awaitable));
      auto server = std::make_shared<tcp::socket>(self->io_);
      co_await server->async_connect({net::ip::make_address("127.0.0.1"), self->target_}, net::use_awaitable);
      net::co_spawn(self->io_, pump(self, client, server), net::detached);
      net::co_spawn(self->io_, pump(self, server, client), net::detached);
    }
  }

  std::uint16_t target_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> frozen_{false};
  std::atomic<std::uint64_t> relayed_{0};
  std::thread thread_;
};

// Sends to the box for as long as it grants credit, until stopped.
Task<void> flood_to_box(StreamTask task) {
  Frame ok = frame::OpenOk{task.stream_id};
  co_await send_zoza_frame(task.zoza_tx, std::move(ok));
  const std::vector<std::uint8_t> chunk(kMaxDataBytes, 0x5a);
  for (;;) {
    const bool sent = co_await send_stream_data(task, chunk);
    if (!sent) break;
  }
}

TEST(Connection, ADeadNetworkEndsTheConnectionEvenWhileTheWriterIsStuck) {
  Durations limits;
  limits.send_stall = std::chrono::milliseconds(400);
  limits.silence_limit = std::chrono::seconds(30);  // only the stalled send can end it in time
  limits.ping_interval = std::chrono::milliseconds(100);
  ZozaHarness h([](StreamTask task) { return flood_to_box(std::move(task)); }, limits);
  FreezableRelay relay(devbox().http_port());
  RunningConnection c(h, h.config("ws://127.0.0.1:" + std::to_string(relay.port()) + "/zoza"));
  (void)wait_hello(c.conn());
  // Enough streams that their credit is more than the sockets can buffer.
  (void)box("flood", json{{"conn", c.conn()}, {"count", 128}, {"host", "example.com"}, {"port", 443},
                          {"keep", false}, {"hash", false}, {"wait", true}, {"timeout", 30}});
  // The flood is under way: the writer has far more queued than the sockets hold.
  ASSERT_TRUE(eventually([&] { return relay.relayed() > (1u << 20); }));
  relay.freeze();
  const auto frozen = SteadyClock::now();
  auto outcome = c.outcome(std::chrono::seconds(10));
  ASSERT_TRUE(outcome);
  EXPECT_LT(SteadyClock::now() - frozen, std::chrono::seconds(5));
  EXPECT_EQ(outcome->error, "no answer from the box (asleep or offline?)");
}

TEST(WsTarget, ReadsWebSocketUrls) {
  struct Case {
    const char* name;
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"wss with its default port", "wss://box.example/zoza", true, true, "box.example", 443, "box.example", "/zoza"},
      {"ws with a port and a query", "ws://127.0.0.1:8080/zoza?v=1", true, false, "127.0.0.1", 8080,
       "127.0.0.1:8080", "/zoza?v=1"},
      {"an IPv6 literal", "wss://[::1]:9443/z", true, true, "::1", 9443, "[::1]:9443", "/z"},
      {"no path", "wss://box.example", true, true, "box.example", 443, "box.example", "/"},
      {"https is not a WebSocket", "https://box.example/zoza", false, false, "", 0, "", ""},
      {"not a URL", "box.example/zoza", false, false, "", 0, "", ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto t = parse_ws_target(row.url);
    ASSERT_EQ(t.ok(), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(t->tls, row.tls);
    EXPECT_EQ(t->host, row.host);
    EXPECT_EQ(t->port, row.port);
    EXPECT_EQ(t->host_header, row.host_header);
    EXPECT_EQ(t->target, row.target);
  }
}

TEST(HeaderValue, AcceptsOnlyWhatAHeaderCanCarry) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"plain token", "Bearer abc-123_~.", true},
      {"a tab", "a\tb", true},
      {"bytes above ASCII", "caf\xc3\xa9", true},
      {"a line feed", "a\nb", false},  // would end the header and start another
      {"a carriage return", "a\rb", false},
      {"a NUL", std::string("a\0b", 3), false},
      {"DEL", "a\x7f", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(valid_header_value(row.value), row.ok);
  }
}

}  // namespace
}  // namespace marn
