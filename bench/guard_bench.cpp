// The DevTools guard's speed: guarded messages per second, for small commands and for a 4 MiB
// Runtime.evaluate, against a plain nlohmann parse and write of the same messages in the same
// run; and the browser's proxy: 256 MiB each way through a CONNECT tunnel against a direct TCP
// copy to the same server, inside a network namespace the program makes for itself (it runs
// itself again under unshare; root is needed). Build without sanitizers for meaningful figures:
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARN_TESTS=OFF
//   cmake --build build/bench --target guard_bench && build/bench/guard_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/runtime.hpp"
#include "core/web/browser_proxy.hpp"
#include "core/web/cdp_guard.hpp"
#include "core/web/tests/netns.hpp"
#include "core/web/tests/tcp_server.hpp"

namespace marn {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kServer[] = "192.88.99.1";
constexpr std::uint16_t kPort = 8080;
constexpr std::uint64_t kBytes = 256ull << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "guard_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::string> small_commands() {
  return {
      R"({"id":101,"method":"Input.dispatchMouseEvent","params":{"type":"mouseMoved","x":512.5,"y":300,"modifiers":0,"button":"none"},"sessionId":"6A3F0B0C9E1D4D2B8F7A1C2D3E4F5A6B"})",
      R"({"id":102,"method":"Input.dispatchKeyEvent","params":{"type":"keyDown","text":"a","key":"a","code":"KeyA","windowsVirtualKeyCode":65},"sessionId":"6A3F0B0C9E1D4D2B8F7A1C2D3E4F5A6B"})",
      R"({"id":103,"method":"Page.navigate","params":{"url":"https://example.com/search?q=vantrel&lang=en","transitionType":"typed"},"sessionId":"6A3F0B0C9E1D4D2B8F7A1C2D3E4F5A6B"})",
      R"({"id":104,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"function(){return this.innerText}","objectId":"-8405309523457716183.1.2","returnByValue":true},"sessionId":"6A3F0B0C9E1D4D2B8F7A1C2D3E4F5A6B"})",
      R"({"id":105,"method":"DOM.getDocument","params":{"depth":-1,"pierce":true},"sessionId":"6A3F0B0C9E1D4D2B8F7A1C2D3E4F5A6B"})",
      R"({"id":106,"method":"Page.captureScreenshot","params":{"format":"png","clip":{"x":0,"y":0,"width":1280,"height":800,"scale":1}},"sessionId":"6A3F0B0C9E1D4D2B8F7A1C2D3E4F5A6B"})",
  };
}

std::string big_evaluate() {
  std::string expression = "const data = [";
  while (expression.size() < (4u << 20)) expression += "\"some text \\u00e9 with escapes\\n\", 12345.678, ";
  expression += "0]; data.length";
  return nlohmann::json{{"id", 7}, {"method", "Runtime.evaluate"}, {"params", {{"expression", expression}, {"returnByValue", true}}}}
      .dump();
}

// Messages per second through `fn`, over `rounds` passes of `messages`.
template <class F>
double rate(const std::vector<std::string>& messages, int rounds, F fn) {
  std::size_t sink = 0;
  const auto start = Clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (const auto& m : messages) sink += fn(m);
  }
  const double s = seconds_since(start);
  if (sink == 0) die("nothing was written");
  return static_cast<double>(rounds) * static_cast<double>(messages.size()) / s;
}

void bench_guard() {
  auto plain = [](const std::string& m) { return nlohmann::json::parse(m).dump().size(); };
  CdpGuard guard = new_cdp_guard("/home/p/.local/share/com.vantrel.marn/yeb-browser/Yeb downloads");
  auto guarded = [&guard](const std::string& m) {
    CdpDecision d = guard_cdp_command(m, guard);
    if (d.kind != CdpDecision::Kind::forward) die("a bench message was not forwarded: " + d.text);
    return d.text.size();
  };
  const auto small = small_commands();
  const std::vector<std::string> big = {big_evaluate()};
  for (int pass = 0; pass < 2; ++pass) {  // the first pass warms up
    const double small_plain = rate(small, 20000, plain);
    const double small_guarded = rate(small, 20000, guarded);
    const double big_plain = rate(big, 20, plain);
    const double big_guarded = rate(big, 20, guarded);
    if (pass == 0) continue;
    std::printf("guard, small commands: %.0f messages/s guarded, %.0f parse+dump; ratio %.2f (goal >= 0.7)\n",
                small_guarded, small_plain, small_guarded / small_plain);
    std::printf("guard, 4 MiB Runtime.evaluate: %.1f messages/s guarded, %.1f parse+dump; ratio %.2f (goal >= 0.7)\n",
                big_guarded, big_plain, big_guarded / big_plain);
  }
}

int connect_to(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("can't connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends kBytes and reads kBytes at once over `fd`; the seconds it took.
double exchange(int fd) {
  const auto start = Clock::now();
  std::thread writer([fd] {
    std::vector<char> chunk(256 * 1024, 'x');
    for (std::uint64_t sent = 0; sent < kBytes; sent += chunk.size()) {
      if (!testing::write_all(fd, chunk.data(), chunk.size())) die("write failed");
    }
    ::shutdown(fd, SHUT_WR);
  });
  testing::Seen seen;
  testing::read_to_end(fd, seen);
  writer.join();
  if (seen.received != kBytes) die(fmt::format("received {} bytes of {}", seen.received, kBytes));
  return seconds_since(start);
}

void bench_proxy() {
  testing::NetnsConfig config;
  config.addresses = {kServer};
  if (auto ready = testing::setup_netns(config); !ready) die(ready.error().full());
  auto log = std::make_shared<testing::SeenLog>();
  auto server = testing::TcpServer::start(kServer, kPort, testing::exchange_pattern(kBytes, log));
  if (!server) die(server.error().full());
  Runtime runtime;
  auto proxy = BrowserProxy::start(runtime.executor());
  if (!proxy) die(proxy.error().full());

  const double mib = static_cast<double>(kBytes) / (1 << 20);
  for (int pass = 0; pass < 2; ++pass) {
    const int direct_fd = connect_to(kServer, kPort);
    const double direct = exchange(direct_fd);
    ::close(direct_fd);

    const int fd = connect_to("127.0.0.1", (*proxy)->port());
    const std::string connect = fmt::format("CONNECT {}:{} HTTP/1.1\r\n\r\n", kServer, kPort);
    if (!testing::write_all(fd, connect.data(), connect.size())) die("write failed");
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    if (!head.starts_with("HTTP/1.1 200")) die("the proxy answered " + head);
    const double proxied = exchange(fd);
    ::close(fd);
    std::printf("browser proxy, %.0f MiB each way: %.0f MiB/s proxied, %.0f MiB/s direct; ratio %.2f (goal >= 0.7)\n",
                mib, mib / proxied, mib / direct, direct / proxied);
  }
  proxy->reset();
  runtime.shutdown(deadline(5s));
}

}  // namespace
}  // namespace marn

int main() {
  if (!marn::testing::in_netns()) {
    auto status = marn::testing::run_self_in_netns({});
    if (!status) marn::die(status.error().full());
    return *status;
  }
  marn::bench_guard();
  marn::bench_proxy();
  return 0;
}
