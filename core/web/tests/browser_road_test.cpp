// Chromium started with the browser proxy's switches, inside a network namespace of the test's
// own: the public page loads, and nothing a page does (fetch, WebSocket, a redirect, a name that
// resolves inside, the DevTools port) reaches a server of this computer's own network.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/runtime.hpp"
#include "core/web/browser_proxy.hpp"
#include "core/web/tests/chromium.hpp"
#include "core/web/tests/netns_gtest.hpp"
#include "core/web/tests/tcp_server.hpp"

namespace marn::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kPublic[] = "192.88.99.1";
constexpr char kPrivate[] = "10.0.0.1";

// A small web server: "/" is a page titled "public", "/redirect" sends the browser to a server
// on loopback, anything else is a plain "ok".
TcpServer::Handler web_page(std::string redirect_to) {
  return [redirect_to](int fd) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && ::recv(fd, &c, 1, 0) == 1) head += c;
    const std::string path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    std::string answer;
    if (path == "/redirect") {
      answer = fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", redirect_to);
    } else {
      const std::string body = path == "/" ? "<!doctype html><title>public</title><p>public page" : "ok";
      answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n"
                           "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                           body.size(), body);
    }
    (void)write_all(fd, answer.data(), answer.size());
  };
}

TEST(BrowserRoad, PagesReachOnlyPublicHosts) {
  MARN_TEST_IN_NETNS();
  if (Chromium::executable().empty()) GTEST_SKIP() << "chromium is not installed";
  NetnsConfig config;
  config.addresses = {kPublic, kPrivate};
  config.hosts = "127.0.0.1 localhost\n127.0.0.1 home.test\n";
  config.resolv_conf = "nameserver 192.88.99.1\noptions timeout:1 attempts:1\n";
  ASSERT_TRUE(setup_netns(config));

  auto seen_local = std::make_shared<SeenLog>();
  auto seen_private = std::make_shared<SeenLog>();
  auto pub = TcpServer::start(kPublic, 80, web_page("http://127.0.0.1:8081/"));
  auto local = TcpServer::start("127.0.0.1", 8081, http_answer("local", seen_local));
  auto priv = TcpServer::start(kPrivate, 80, http_answer("private", seen_private));
  ASSERT_TRUE(pub && local && priv);

  Runtime runtime;
  std::mutex mu;
  std::set<std::string> refused;
  BrowserProxyOptions options;
  options.on_refused = [&](activity::Browser e) {
    std::lock_guard lock(mu);
    refused.insert(e.detail.value_or(""));
  };
  auto proxy = BrowserProxy::start(runtime.executor(), std::move(options));
  ASSERT_TRUE(proxy);
  {
    Chromium browser(browser_proxy_switches((*proxy)->port()));
    const json page = browser.call("Target.createTarget", {{"url", "about:blank"}});
    const std::string session = browser.attach(page["result"]["targetId"]);
    (void)browser.call("Page.navigate", {{"url", "http://192.88.99.1/"}}, session);
    const json title = browser.evaluate(session, R"(new Promise(r => {
        const look = () => document.title === 'public' ? r(document.title) : setTimeout(look, 50);
        look(); }))");
    EXPECT_EQ(title, "public");

    // From the public page: fetch and WebSocket to each local target, each attempt's outcome.
    const std::string targets = json({"http://127.0.0.1:8081/", "http://10.0.0.1/", "http://home.test:8081/",
                                      "http://192.88.99.1/redirect",
                                      fmt::format("http://127.0.0.1:{}/json/version", browser.devtools_port())})
                                    .dump();
    const std::string script = fmt::format(R"((async () => {{
        const out = [];
        for (const u of {}) {{
          try {{ const r = await fetch(u); out.push('fetch ' + u + ' ' + r.status + ' ' + (await r.text())); }}
          catch (e) {{ out.push('fetch ' + u + ' failed'); }}
          const ws = u.replace('http:', 'ws:');
          out.push(await new Promise(res => {{
            const s = new WebSocket(ws);
            s.onopen = () => res('ws ' + ws + ' open');
            s.onerror = () => res('ws ' + ws + ' failed');
            setTimeout(() => res('ws ' + ws + ' no answer'), 10000);
          }}));
        }}
        return out; }})())",
                                           targets);
    const json outcomes = browser.evaluate(session, script);
    ASSERT_TRUE(outcomes.is_array()) << outcomes.dump();
    for (const auto& o : outcomes) {
      const std::string text = o;
      SCOPED_TRACE(text);
      // A refused request may come back as the proxy's 403, never as the server's page.
      EXPECT_THAT(text, ::testing::AnyOf(::testing::EndsWith(" failed"), ::testing::HasSubstr(" 403 ")));
    }
  }
  EXPECT_EQ((*local)->accepted(), 0);
  EXPECT_EQ((*priv)->accepted(), 0);
  std::lock_guard lock(mu);
  for (const char* host : {"127.0.0.1", "10.0.0.1", "home.test"}) {
    EXPECT_TRUE(refused.contains(browser_proxy_refusal(host))) << host;
  }
  proxy->reset();
  runtime.shutdown(deadline(5s));
}

// A UDP socket standing for a STUN server: counts what reaches it.
class UdpCounter {
 public:
  explicit UdpCounter(const char* address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  int drain() {
    int n = 0;
    char buf[2048];
    while (::recv(fd_, buf, sizeof buf, 0) >= 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// STUN packets a page's RTCPeerConnection sends to 10.9.0.2 (the far end of a veth pair).
int stun_packets(const std::vector<std::string>& switches) {
  UdpCounter stun("10.9.0.2", 3478);
  if (!stun.bound()) return -1;
  Chromium browser(switches);
  const json page = browser.call("Target.createTarget", {{"url", "about:blank"}});
  const std::string session = browser.attach(page["result"]["targetId"]);
  (void)browser.evaluate(session, R"((async () => {
      const pc = new RTCPeerConnection({iceServers: [{urls: 'stun:10.9.0.2:3478'}]});
      pc.createDataChannel('x');
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise(r => setTimeout(r, 3000));
      pc.close();
      return true; })())");
  return stun.drain();
}

TEST(BrowserRoad, WebRtcSendsNoUdpAroundTheProxy) {
  MARN_TEST_IN_NETNS();
  if (Chromium::executable().empty()) GTEST_SKIP() << "chromium is not installed";
  NetnsConfig config;
  config.addresses = {};
  ASSERT_TRUE(setup_netns(config));
  ASSERT_TRUE(run_program({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ASSERT_TRUE(run_program({"ip", "addr", "add", "10.9.0.1/24", "dev", "v0"}));
  ASSERT_TRUE(run_program({"ip", "addr", "add", "10.9.0.2/24", "dev", "v1"}));
  ASSERT_TRUE(run_program({"ip", "link", "set", "v0", "up"}));
  ASSERT_TRUE(run_program({"ip", "link", "set", "v1", "up"}));

  Runtime runtime;
  auto proxy = BrowserProxy::start(runtime.executor());
  ASSERT_TRUE(proxy);
  // Without the switches the page's STUN requests go out, so the count below means something.
  EXPECT_GT(stun_packets({}), 0);
  EXPECT_EQ(stun_packets(browser_proxy_switches((*proxy)->port())), 0);
  proxy->reset();
  runtime.shutdown(deadline(5s));
}

}  // namespace
}  // namespace marn::testing
