// The devbox seen from a bare WebSocket client playing the computer: its handshake checks, a
// stream in both directions under the windows, its scripted closes, and the test certificates.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "testing/temp_dir.hpp"
#include "tools/devbox/devbox_process.hpp"

namespace marn {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::uint32_t kWindow = 262144;

std::string frame(std::uint8_t type, std::uint32_t id, std::string_view payload = {}) {
  std::string out;
  out.push_back(static_cast<char>(type));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(id >> shift));
  out.append(payload);
  return out;
}

std::string u32(std::uint32_t v) { return frame(0, v).substr(1); }

std::uint32_t read_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

struct Message {
  beast::error_code ec;
  bool text = false;
  std::string data;
  std::uint8_t type() const { return static_cast<std::uint8_t>(data.at(0)); }
  std::uint32_t id() const { return read_u32(data, 1); }
  std::string_view payload() const { return std::string_view(data).substr(5); }
};

// The computer's end of one zoza, over ws or wss, driven synchronously with a time limit on
// every read so a silent devbox fails the test instead of hanging it.
class BareComputer {
 public:
  using Plain = websocket::stream<beast::tcp_stream>;
  using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

 private:
  template <class F>
  auto visit(F&& f) {
    if (auto* secure = std::get_if<Secure>(&ws_)) return f(*secure);
    return f(std::get<Plain>(ws_));
  }

 public:

  // The handshake's HTTP status: 101 when upgraded.
  int connect(std::uint16_t port, const std::string& authorization, const std::string& device,
              const std::filesystem::path& ca = {}) {
    if (ca.empty()) {
      ws_.emplace<Plain>(ioc_);
    } else {
      tls_.emplace(ssl::context::tls_client);
      tls_->load_verify_file(ca.string());
      tls_->set_verify_mode(ssl::verify_peer);
      ws_.emplace<Secure>(ioc_, *tls_);
    }
    return visit([&](auto& ws) {
      beast::get_lowest_layer(ws).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      if constexpr (std::is_same_v<std::decay_t<decltype(ws)>, Secure>) {
        ws.next_layer().set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        beast::error_code ec;
        ws.next_layer().handshake(ssl::stream_base::client, ec);
        if (ec) return -1;
      }
      ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
        if (!authorization.empty()) req.set("authorization", authorization);
        if (!device.empty()) req.set("x-vantrel-marn-device", device);
      }));
      ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
      });
      websocket::response_type res;
      beast::error_code ec;
      ws.handshake(res, "127.0.0.1", "/zoza", ec);
      ws.binary(true);
      return static_cast<int>(res.result_int());
    });
  }

  void send_text(const std::string& text) {
    visit([&](auto& ws) {
      ws.text(true);
      ws.write(net::buffer(text));
      ws.binary(true);
    });
  }
  void send_frame(const std::string& bytes) {
    visit([&](auto& ws) { ws.write(net::buffer(bytes)); });
  }
  void ping(const std::string& payload) {
    visit([&](auto& ws) { ws.ping(websocket::ping_data(payload.c_str())); });
  }

  Message read(std::chrono::milliseconds limit = 10s) {
    return visit([&](auto& ws) {
      Message m;
      beast::flat_buffer buffer;
      bool done = false;
      ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        m.ec = ec;
        done = true;
      });
      ioc_.restart();
      ioc_.run_for(limit);
      if (!done) {
        beast::get_lowest_layer(ws).cancel();
        ioc_.restart();
        ioc_.run();
        m.ec = net::error::timed_out;
      }
      m.text = ws.got_text();
      m.data = beast::buffers_to_string(buffer.data());
      if (m.ec == websocket::error::closed) close_reason_ = ws.reason();
      return m;
    });
  }

  // Reads the next binary frame, failing the test on anything else.
  Message read_frame() {
    Message m = read();
    EXPECT_FALSE(m.ec) << m.ec.message();
    EXPECT_FALSE(m.text) << m.data;
    EXPECT_GE(m.data.size(), 5u);
    if (m.data.size() < 5) m.data.resize(5);
    return m;
  }

  const std::vector<std::string>& pongs() const { return pongs_; }
  const websocket::close_reason& close_reason() const { return close_reason_; }

 private:
  net::io_context ioc_;
  std::optional<ssl::context> tls_;
  std::variant<std::monostate, Plain, Secure> ws_;
  std::vector<std::string> pongs_;
  websocket::close_reason close_reason_;
};

std::unique_ptr<DevboxProcess> start_devbox(const DevboxOptions& options = {}) {
  auto devbox = DevboxProcess::start(options);
  EXPECT_TRUE(devbox.ok()) << (devbox.ok() ? "" : devbox.error().full());
  if (!devbox.ok()) return nullptr;
  auto added = (*devbox)->call("/devbox/box/device", {{"credential", "cred-1"}, {"device_id", "dev-1"}});
  EXPECT_TRUE(added.ok()) << (added.ok() ? "" : added.error().full());
  return std::move(devbox).value();
}

json must(Result<json> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  return r.ok() ? std::move(r).value() : json::object();
}

TEST(Devbox, ChecksTheHandshakeHeaders) {
  auto devbox = start_devbox();
  ASSERT_TRUE(devbox);
  struct Case {
    const char* name;
    const char* authorization;
    const char* device;
    int status;
  };
  const Case cases[] = {
      {"the paired computer", "Bearer cred-1", "dev-1", 101},
      {"no authorization", "", "dev-1", 401},        // the credential is the only proof
      {"unknown credential", "Bearer cred-2", "dev-1", 401},
      {"another device's id", "Bearer cred-1", "dev-2", 401},  // a credential names one device
      {"no device header", "Bearer cred-1", "", 401},
      {"other scheme spelling", "bearer cred-1", "dev-1", 401},  // the computer writes "Bearer"
      {"empty credential", "Bearer ", "dev-1", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BareComputer computer;
    EXPECT_EQ(computer.connect(devbox->http_port(), c.authorization, c.device), c.status);
  }
  auto seen = must(devbox->call("/devbox/box/connections"));
  ASSERT_EQ(seen["connections"].size(), std::size(cases));
  EXPECT_EQ(seen["connections"][0]["headers"]["authorization"], "Bearer cred-1");
  EXPECT_EQ(seen["connections"][0]["headers"]["x-vantrel-marn-device"], "dev-1");
  EXPECT_EQ(seen["connections"][1]["status"], 401);

  // A scripted refusal wins over good headers, and only for the connection it was queued for.
  must(devbox->call("/devbox/box/script", {{"queue", {{{"status", 503}}}}}));
  BareComputer refused, accepted;
  EXPECT_EQ(refused.connect(devbox->http_port(), "Bearer cred-1", "dev-1"), 503);
  EXPECT_EQ(accepted.connect(devbox->http_port(), "Bearer cred-1", "dev-1"), 101);
}

// The computer's side of one stream against the devbox, over ws and wss: the OPEN bytes, DATA
// that stops at the window until credit comes, credit returned for what the computer sends, the
// violation flag one byte past the window, and END and RESET both ways.
TEST(Devbox, StreamRoundTripKeepsTheWindows) {
  TempDir dir;
  auto ca = make_test_ca(dir.path() / "ca");
  ASSERT_TRUE(ca.ok()) << ca.error().full();
  auto devbox = start_devbox(tls_options(*ca));
  ASSERT_TRUE(devbox);
  ASSERT_TRUE(devbox->https_port());

  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    BareComputer computer;
    ASSERT_EQ(computer.connect(secure ? *devbox->https_port() : devbox->http_port(),
                               "Bearer cred-1", "dev-1", secure ? ca->ca_cert : ""),
              101);
    computer.send_text(R"({"t":"hello","protocol":1,"deviceId":"dev-1"})");
    Message welcome = computer.read();
    ASSERT_FALSE(welcome.ec) << welcome.ec.message();
    ASSERT_TRUE(welcome.text);
    EXPECT_EQ(json::parse(welcome.data)["boxName"], "devbox");
    auto conn = must(devbox->call("/devbox/box/connection"));
    EXPECT_EQ(conn["secure"], secure);
    EXPECT_EQ(conn["hello"]["deviceId"], "dev-1");

    auto opened = must(devbox->call("/devbox/box/open", {{"service", "exec"}}));
    std::uint32_t id = opened["id"];
    Message open = computer.read_frame();
    EXPECT_EQ(open.data, frame(1, id, R"({"service":"exec"})"));
    computer.send_frame(frame(2, id));
    must(devbox->call("/devbox/box/wait", {{"stream", id}, {"until", "open"}}));

    // Box to computer: 300000 bytes, of which only the first window goes before credit comes.
    constexpr std::size_t kPush = 300000;
    must(devbox->call("/devbox/box/data", {{"stream", id}, {"bytes", kPush}, {"wait", false}}));
    std::string got;
    while (got.size() < kWindow) {
      Message data = computer.read_frame();
      ASSERT_EQ(data.type(), 4);
      ASSERT_LE(data.payload().size(), 32768u);
      got.append(data.payload());
    }
    EXPECT_EQ(got.size(), kWindow);
    auto blocked = must(devbox->call("/devbox/box/wait", {{"stream", id}, {"until", "blocked"}}));
    EXPECT_EQ(blocked["sent"], kWindow);
    EXPECT_EQ(blocked["credit"], 0);
    computer.send_frame(frame(5, id, u32(kPush - kWindow)));
    while (got.size() < kPush) {
      Message data = computer.read_frame();
      ASSERT_EQ(data.type(), 4);
      got.append(data.payload());
    }
    auto pattern = devbox_pattern(0, kPush);
    EXPECT_TRUE(got == std::string(pattern.begin(), pattern.end()));

    // Computer to box: what the box takes in, it credits back.
    computer.send_frame(frame(4, id, std::string(20000, 'a')));
    computer.send_frame(frame(4, id, std::string(20000, 'a')));
    std::uint64_t credited = 0;
    while (credited < 40000) {
      Message window = computer.read_frame();
      ASSERT_EQ(window.type(), 5);
      ASSERT_EQ(window.payload().size(), 4u);
      credited += read_u32(window.payload(), 0);
    }
    EXPECT_EQ(credited, 40000u);

    // With credit withheld, the whole window is fine and one byte more is flagged.
    must(devbox->call("/devbox/box/stream", {{"stream", id}, {"auto_window", false}}));
    std::string chunk(32768, 'b');
    for (std::size_t sent = 0; sent < kWindow; sent += chunk.size()) computer.send_frame(frame(4, id, chunk));
    auto full = must(devbox->call("/devbox/box/wait",
                                  {{"stream", id}, {"until", "received"}, {"count", 40000 + kWindow}}));
    EXPECT_EQ(full["uncredited"], kWindow);
    EXPECT_TRUE(full["violations"].empty()) << full["violations"];
    computer.send_frame(frame(4, id, "c"));
    auto over = must(devbox->call("/devbox/box/wait",
                                  {{"stream", id}, {"until", "received"}, {"count", 40001 + kWindow}}));
    ASSERT_EQ(over["violations"].size(), 1u);
    EXPECT_EQ(over["violations"][0].get<std::string>().rfind("credit exceeded", 0), 0u);
    EXPECT_EQ(over["sha256"], sha256_hex((std::string(40000, 'a') + std::string(kWindow, 'b') + "c").data(),
                                         40001 + kWindow));

    computer.send_frame(frame(6, id));
    auto ended = must(devbox->call("/devbox/box/wait", {{"stream", id}, {"until", "end"}}));
    EXPECT_TRUE(ended["end_received"]);
    must(devbox->call("/devbox/box/end", {{"stream", id}}));
    EXPECT_EQ(computer.read_frame().data, frame(6, id));

    // A second stream, reset by the box with its reason.
    auto second = must(devbox->call("/devbox/box/open", {{"host", "example.test"}, {"port", 443}}));
    std::uint32_t id2 = second["id"];
    EXPECT_EQ(computer.read_frame().data, frame(1, id2, R"({"host":"example.test","port":443})"));
    must(devbox->call("/devbox/box/reset", {{"stream", id2}, {"reason", "gone"}}));
    EXPECT_EQ(computer.read_frame().data, frame(7, id2, "gone"));
  }
}

TEST(Devbox, ClosesAndAnswersPingsAsScripted) {
  auto devbox = start_devbox();
  ASSERT_TRUE(devbox);
  struct Case {
    const char* name;
    json action;
    std::optional<std::uint16_t> code;  // none: the TCP connection is dropped without a close
    const char* reason;
  };
  const Case cases[] = {
      {"revoked", {{"close", 4401}, {"reason", "revoked"}}, 4401, "revoked"},
      {"replaced", {{"close", 4409}, {"reason", "replaced"}}, 4409, "replaced"},
      {"normal with a reason", {{"close", 1000}, {"reason", "bye"}}, 1000, "bye"},
      {"dropped", {{"drop", true}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    must(devbox->call("/devbox/box/script", {{"queue", {{{"on_hello", c.action}}}}}));
    BareComputer computer;
    ASSERT_EQ(computer.connect(devbox->http_port(), "Bearer cred-1", "dev-1"), 101);
    computer.send_text(R"({"t":"hello"})");
    Message welcome = computer.read();
    EXPECT_TRUE(welcome.text);
    Message end = computer.read();
    if (c.code) {
      EXPECT_EQ(end.ec, websocket::error::closed) << end.ec.message();
      EXPECT_EQ(computer.close_reason().code, *c.code);
      EXPECT_EQ(computer.close_reason().reason, c.reason);
    } else {
      EXPECT_TRUE(end.ec);
      EXPECT_NE(end.ec, websocket::error::closed);
    }
  }

  // Pings both ways carry their payload back; a silent box answers none.
  BareComputer computer;
  ASSERT_EQ(computer.connect(devbox->http_port(), "Bearer cred-1", "dev-1"), 101);
  computer.send_text(R"({"t":"hello"})");
  ASSERT_TRUE(computer.read().text);
  computer.ping("tick-1");
  must(devbox->call("/devbox/box/wait", {{"until", "pongs_sent"}, {"count", 1}}));
  must(devbox->call("/devbox/box/send", {{"ping", "Ym94LXBpbmc="}}));  // "box-ping"
  must(devbox->call("/devbox/box/send", {{"text", "after"}}));
  Message after = computer.read();  // reading also lets Beast answer the box's ping
  EXPECT_EQ(after.data, "after");
  ASSERT_EQ(computer.pongs().size(), 1u);
  EXPECT_EQ(computer.pongs()[0], "tick-1");
  auto conn = must(devbox->call("/devbox/box/wait", {{"until", "pongs"}, {"count", 1}}));
  EXPECT_EQ(conn["pong_log"][0]["payload"], "Ym94LXBpbmc=");
  EXPECT_EQ(conn["ping_log"][0]["payload"], "dGljay0x");

  must(devbox->call("/devbox/box/behave", {{"silent", true}}));
  computer.ping("tick-2");
  must(devbox->call("/devbox/box/wait", {{"until", "pings"}, {"count", 2}}));
  EXPECT_EQ(computer.read(500ms).ec, net::error::timed_out);
  EXPECT_EQ(computer.pongs().size(), 1u);
  EXPECT_TRUE(must(devbox->call("/devbox/box/connection"))["violations"].empty());
}

// The certificates check the host: the wrong-host certificate fails verification for 127.0.0.1.
TEST(Devbox, TestCaCertificateForAnotherHostIsRefused) {
  TempDir dir;
  auto ca = make_test_ca(dir.path());
  ASSERT_TRUE(ca.ok()) << ca.error().full();
  auto devbox = start_devbox(tls_options(*ca, /*wrong_host=*/true));
  ASSERT_TRUE(devbox);
  BareComputer computer;
  EXPECT_EQ(computer.connect(*devbox->https_port(), "Bearer cred-1", "dev-1", ca->ca_cert), -1);
}

TEST(Devbox, StopEndsTheChild) {
  auto devbox = DevboxProcess::start();
  ASSERT_TRUE(devbox.ok()) << devbox.error().full();
  pid_t pid = (*devbox)->pid();
  auto stopped = (*devbox)->stop(5s);
  EXPECT_TRUE(stopped.ok()) << stopped.error().full();
  EXPECT_NE(::kill(pid, 0), 0);
  auto gone = devbox_post(fmt::format("http://127.0.0.1:{}", (*devbox)->http_port()),
                          "/devbox/health", json::object());
  EXPECT_FALSE(gone.ok());  // nothing listens there any more
}

}  // namespace
}  // namespace marn
