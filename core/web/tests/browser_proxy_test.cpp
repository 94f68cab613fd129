// The browser's proxy inside a network namespace of each test's own, driven by curl and by raw
// sockets, with destinations on addresses the host policy counts as public and on private ones.

#include "core/web/browser_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/async/runtime.hpp"
#include "core/base/durations.hpp"
#include "core/web/tests/netns_gtest.hpp"
#include "core/web/tests/tcp_server.hpp"

namespace marn::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPublic[] = "192.88.99.1";
constexpr char kPrivate[] = "10.0.0.1";  // on lo too, so a wrong connect to it would succeed

NetnsConfig browser_netns() {
  NetnsConfig c;
  c.addresses = {kPublic, kPrivate, "192.88.99.4"};
  c.hosts =
      "127.0.0.1 localhost\n"
      "192.88.99.1 public.test\n"
      "10.0.0.1 private.test\n"
      "10.0.0.1 mixed.test\n"
      "192.88.99.1 mixed.test\n"
      "127.0.0.1 home.test\n";
  c.resolv_conf = "nameserver 192.88.99.1\noptions timeout:1 attempts:1\n";
  return c;
}

// What curl printed and how it exited.
struct CurlRun {
  std::string out;
  int status = -1;
};

CurlRun run_capture(const std::string& command) {
  CurlRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

// Reads up to and with the end of a response head.
std::string read_head(int fd) {
  std::string out;
  char c = 0;
  while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out += c;
  return out;
}

// The proxy on a runtime of its own, with what it logged.
class ProxyUnderTest {
 public:
  explicit ProxyUnderTest(std::chrono::milliseconds head_limit = 30s, const Durations& limits = {}) {
    auto ready = setup_netns(browser_netns());
    if (!ready) throw std::runtime_error("setting up the namespace: " + ready.error().full());
    BrowserProxyOptions options;
    options.head_limit = head_limit;
    options.durations = limits;
    options.on_refused = [this](activity::Browser e) {
      std::lock_guard lock(mu_);
      refused_.push_back(fmt::format("{}|{}", e.action, e.detail.value_or("")));
    };
    auto started = BrowserProxy::start(runtime_.executor(), std::move(options));
    if (!started) throw std::runtime_error(started.error().full());
    proxy_ = std::move(*started);
  }
  ~ProxyUnderTest() {
    proxy_.reset();
    runtime_.shutdown(deadline(5s));
  }

  std::uint16_t port() const { return proxy_->port(); }
  std::vector<std::string> refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // curl through the proxy: "{connect code} {http code}\n" after the body.
  CurlRun curl(const std::string& url, bool tunnel) {
    return run_capture(fmt::format("curl -s --max-time 20 {} -x http://127.0.0.1:{} -w '\\n%{{http_connect}} %{{http_code}}' '{}'",
                                   tunnel ? "-p" : "", port(), url));
  }

 private:
  Runtime runtime_;
  std::unique_ptr<BrowserProxy> proxy_;
  std::mutex mu_;
  std::vector<std::string> refused_;
};

std::string refusal(const std::string& host) {
  return host + " is on a private or local network, which Yeb's browser never opens";
}

TEST(BrowserProxy, SwitchesNameItsPort) {
  EXPECT_EQ(browser_proxy_switches(4567),
            (std::vector<std::string>{"--proxy-server=http://127.0.0.1:4567", "--proxy-bypass-list=<-loopback>",
                                      "--webrtc-ip-handling-policy=disable_non_proxied_udp"}));
}

TEST(BrowserProxy, OpensOnlyPublicHostsForRequestsAndTunnels) {
  MARN_TEST_IN_NETNS();
  ProxyUnderTest p;
  auto seen_public = std::make_shared<SeenLog>();
  auto seen_private = std::make_shared<SeenLog>();
  auto seen_local = std::make_shared<SeenLog>();
  auto pub = TcpServer::start(kPublic, 80, http_answer("public page", seen_public));
  auto priv = TcpServer::start(kPrivate, 80, http_answer("private page", seen_private));
  auto local = TcpServer::start("127.0.0.1", 80, http_answer("local page", seen_local));
  ASSERT_TRUE(pub && priv && local);

  struct Case {
    std::string url;
    std::string body;  // the page, or the refusal
    std::string code;  // "{connect} {http}" as curl reports them
    std::string tunnel_code;
  };
  const Case cases[] = {
      {"http://192.88.99.1/", "public page", "000 200", "200 200"},
      {"http://public.test/x?y", "public page", "000 200", "200 200"},
      // A name with a private and a public address: only the public one is dialled.
      {"http://mixed.test/", "public page", "000 200", "200 200"},
      {"http://10.0.0.1/", refusal("10.0.0.1"), "000 403", "403 000"},
      {"http://private.test/", refusal("private.test"), "000 403", "403 000"},
      {"http://home.test/", refusal("home.test"), "000 403", "403 000"},
      {"http://127.0.0.1/", refusal("127.0.0.1"), "000 403", "403 000"},
      {"http://localhost/", refusal("localhost"), "000 403", "403 000"},
      {"http://[::ffff:10.0.0.1]/", refusal("[::ffff:a00:1]"), "000 403", "403 000"},
      {"http://printer.local/", refusal("printer.local"), "000 403", "403 000"},
  };
  for (const Case& c : cases) {
    for (bool tunnel : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", c.url, tunnel ? "CONNECT" : "absolute form"));
      const CurlRun r = p.curl(c.url, tunnel);
      const std::string code = tunnel ? c.tunnel_code : c.code;
      EXPECT_THAT(r.out, ::testing::EndsWith("\n" + code));
      // curl shows a refused tunnel's answer to nobody: the body is only checked without one.
      if (!tunnel || code.starts_with("200")) {
        EXPECT_THAT(r.out, ::testing::StartsWith(c.body));
      }
    }
  }
  EXPECT_EQ((*priv)->accepted(), 0);
  EXPECT_EQ((*local)->accepted(), 0);
  EXPECT_EQ((*pub)->accepted(), 6);
  // Each refused host is logged once, however often it was asked for.
  const auto refused = p.refused();
  EXPECT_EQ(refused.size(), 7u);
  EXPECT_THAT(refused, ::testing::Contains("refused|" + refusal("10.0.0.1")));
  EXPECT_THAT(refused, ::testing::Contains("refused|" + refusal("private.test")));
}

TEST(BrowserProxy, ForwardsTheRequestInOriginFormWithoutHopByHopHeaders) {
  MARN_TEST_IN_NETNS();
  ProxyUnderTest p;
  auto seen = std::make_shared<SeenLog>();
  auto pub = TcpServer::start(kPublic, 8080, http_answer("ok", seen));
  ASSERT_TRUE(pub);
  const int fd = connect_to(p.port());
  ASSERT_GE(fd, 0);
  const std::string request =
      "GET http://public.test:8080/p/../a?q=1#frag HTTP/1.1\r\nHost: public.test:8080\r\n"
      "Proxy-Authorization: Basic eDp5\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive, X-Drop\r\n"
      "X-Drop: 1\r\nKeep-Alive: 5\r\nTE: trailers\r\nUpgrade: h2c\r\nX-Keep: 2\r\n\r\n";
  ASSERT_TRUE(write_all(fd, request.data(), request.size()));
  const std::string answer = read_all(fd);
  ::close(fd);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nok"));
  const auto done = seen->wait_done(1, 10s);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first_bytes, "GET /a?q=1 HTTP/1.1\r\nHost: public.test:8080\r\nX-Keep: 2\r\nConnection: close\r\n\r\n");
}

TEST(BrowserProxy, AnswersBadHeads) {
  MARN_TEST_IN_NETNS();
  ProxyUnderTest p(500ms);
  struct Case {
    const char* name;
    std::string request;
    std::string status;  // the status line, or "" for a close without an answer
  };
  const std::string big(70 * 1024, 'a');
  const Case cases[] = {
      {"origin form", "GET /index.html HTTP/1.1\r\nHost: public.test\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no version", "GET http://public.test/\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"HTTP/2", "GET http://public.test/ HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"https absolute", "GET https://public.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"ftp absolute", "GET ftp://public.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"CONNECT without port", "CONNECT public.test HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"CONNECT port 0", "CONNECT public.test:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"CONNECT port 65536", "CONNECT public.test:65536 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"folded header", "GET http://public.test/ HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space before colon", "GET http://public.test/ HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"head too large", "GET http://public.test/ HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"head never ends", "GET http://public.test/ HTTP/1.1\r\nX-Big: " + big, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"no head in time", "GET http://public.test/ HTTP/1.1\r\n", ""},
      {"nothing in time", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_to(p.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(c.request.empty() || write_all(fd, c.request.data(), c.request.size()));
    const std::string answer = read_all(fd);
    ::close(fd);
    if (c.status.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_THAT(answer, ::testing::StartsWith(c.status + "\r\n"));
    }
  }
}

TEST(BrowserProxy, TunnelsHalfCloseEachWay) {
  MARN_TEST_IN_NETNS();
  ProxyUnderTest p;
  auto seen_after = std::make_shared<SeenLog>();
  auto seen_greet = std::make_shared<SeenLog>();
  auto after_end = TcpServer::start(kPublic, 81, answer_after_end(seen_after));
  auto greets = TcpServer::start(kPublic, 82, greet_and_half_close("hello first", seen_greet));
  ASSERT_TRUE(after_end && greets);

  // The client ends its side; the server answers after that, through the tunnel.
  {
    const int fd = connect_to(p.port());
    const std::string connect = "CONNECT public.test:81 HTTP/1.1\r\nHost: public.test:81\r\n\r\nfirst bytes ";
    ASSERT_TRUE(write_all(fd, connect.data(), connect.size()));
    EXPECT_EQ(read_head(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
    ASSERT_TRUE(write_all(fd, "and more", 8));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), "got 20 bytes");
    ::close(fd);
  }
  // The server ends its side first; the client still sends, and the server reads it all.
  {
    const int fd = connect_to(p.port());
    const std::string connect = "CONNECT 192.88.99.1:82 HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(write_all(fd, connect.data(), connect.size()));
    EXPECT_EQ(read_head(fd), "HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_EQ(read_all(fd), "hello first");
    const std::string late(100000, 'z');
    ASSERT_TRUE(write_all(fd, late.data(), late.size()));
    ::shutdown(fd, SHUT_WR);
    const auto done = seen_greet->wait_done(1, 10s);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].received, late.size());
    EXPECT_TRUE(done[0].eof);
    ::close(fd);
  }
}

TEST(BrowserProxy, AnswersUnreachableHosts) {
  MARN_TEST_IN_NETNS();
  // A connect that gets no answer ends at the connect limit; the other cases end before it.
  Durations limits;
  limits.proxy_connect = 1s;
  ProxyUnderTest p(30s, limits);
  ASSERT_TRUE(add_unreachable_route("192.88.99.3"));
  const CurlRun refused = p.curl("http://192.88.99.1:9/", false);
  EXPECT_THAT(refused.out, ::testing::StartsWith("192.88.99.1:9: Connection refused"));
  EXPECT_THAT(refused.out, ::testing::EndsWith("\n000 502"));
  const CurlRun unreachable = p.curl("http://192.88.99.3/", false);
  EXPECT_THAT(unreachable.out, ::testing::EndsWith("\n000 502"));
  const CurlRun unknown = p.curl("http://nowhere.test/", true);
  EXPECT_THAT(unknown.out, ::testing::EndsWith("\n502 000"));
  // A connect that gets no answer: 504 at the connect limit.
  ASSERT_TRUE(drop_packets_to("192.88.99.4"));
  const CurlRun dropped = p.curl("http://192.88.99.4/", false);
  EXPECT_THAT(dropped.out, ::testing::StartsWith("192.88.99.4:80: timed out"));
  EXPECT_THAT(dropped.out, ::testing::EndsWith("\n000 504"));
  EXPECT_TRUE(p.refused().empty());
}

}  // namespace
}  // namespace marn::testing
