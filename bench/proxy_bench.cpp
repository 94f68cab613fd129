// The home-internet proxy's throughput: the devbox opens proxied streams through the core to a
// TCP server and pushes bytes both ways, for 1 stream and for 64 at once, over ws and wss; a
// direct TCP copy of the same bytes to the same server, in the same run, gives the yardstick.
// The server lives on 192.88.99.1 inside a network namespace the program makes for itself
// (it runs itself again under unshare; root is needed), so nothing leaves this machine.
// Build without sanitizers for meaningful figures:
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARN_TESTS=OFF
//   cmake --build build/bench --target proxy_bench && build/bench/proxy_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/app/core.hpp"
#include "core/tunnel/connection.hpp"
#include "core/tunnel/ws_client.hpp"
#include "core/app/serve_stream.hpp"
#include "core/web/tests/netns.hpp"
#include "core/web/tests/tcp_server.hpp"
#include "tools/devbox/devbox_process.hpp"

namespace marn {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kServer[] = "192.88.99.1";
constexpr std::uint16_t kPort = 8080;
constexpr char kCredential[] = "bench-credential";
constexpr char kDevice[] = "bench-device";
constexpr std::uint64_t kOne = 256ull << 20;  // bytes each way for one stream
constexpr std::uint64_t kMany = 4ull << 20;   // bytes each way for each of 64 streams
constexpr int kStreams = 64;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "proxy_bench: %s\n", what.c_str());
  std::exit(1);
}

const std::vector<std::uint8_t>& block() {
  static const std::vector<std::uint8_t> bytes = devbox_pattern(0, 256 * 1024);
  return bytes;
}

void send_bytes(int fd, std::uint64_t total) {
  std::uint64_t sent = 0;
  while (sent < total) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(total - sent, block().size()));
    if (!testing::write_all(fd, block().data(), n)) return;
    sent += n;
  }
}

void drain(int fd, std::uint64_t* received) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    *received += static_cast<std::uint64_t>(n);
  }
}

// The destination: sends `push` bytes while it takes in everything, with nothing else to do, so
// it is never what limits the figures.
testing::TcpServer::Handler exchange(const std::atomic<std::uint64_t>& push) {
  return [&push](int fd) {
    std::uint64_t received = 0;
    std::thread writer([fd, n = push.load()] {
      send_bytes(fd, n);
      ::shutdown(fd, SHUT_WR);
    });
    drain(fd, &received);
    writer.join();
  };
}

// `streams` direct connections to the server, each pushing and taking `each` bytes; MB/s of
// both directions together.
double direct_mb_s(int streams, std::uint64_t each) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> total{0};
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([each, &total] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      ::inet_pton(AF_INET, kServer, &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("direct connect failed");
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread writer([fd, each] {
        send_bytes(fd, each);
        ::shutdown(fd, SHUT_WR);
      });
      std::uint64_t received = 0;
      drain(fd, &received);
      writer.join();
      ::close(fd);
      total += received + each;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return double(total.load()) / seconds / 1e6;
}

struct Bench {
  Runtime rt;
  std::shared_ptr<Core> core;
  Watch<ZozaCommand> command{ZozaCommand::run};
  Flag connection;
  DevboxProcess* box = nullptr;

  json call(std::string_view path, const json& body) {
    auto got = box->call(path, body);
    if (!got) die(std::string(path) + ": " + got.error().full());
    return *got;
  }
};

Task<void> run_one(ZozaConfig config, std::shared_ptr<Services> services, WatchReceiver<ZozaCommand> rx,
                   ZozaEnv env) {
  auto outcome = co_await run_connection(std::move(config), std::move(services), std::move(rx), std::move(env));
  if (outcome.kind == ConnectionOutcome::Kind::failed) std::fprintf(stderr, "connection: %s\n", outcome.error.c_str());
}

void proxied(Bench& b, std::atomic<std::uint64_t>& push, const char* label, int streams, std::uint64_t each,
             double direct) {
  push.store(each);
  const double cpu0 = cpu_seconds();
  auto got = b.call("/devbox/box/bulk", json{{"streams", streams}, {"push", each}, {"expect", each},
                                             {"until_end", true}, {"host", kServer}, {"port", kPort},
                                             {"timeout", 300}});
  const double cpu = cpu_seconds() - cpu0;
  const double seconds = got["seconds"];
  const double bytes = double(got["pushed"]) + double(got["received"]);
  if (got["received"] != each * streams || got["pushed"] != each * streams) die("proxied bytes went missing");
  const double mb_s = bytes / seconds / 1e6;
  const double devbox_cpu = got["devbox_cpu_seconds"];
  // The devbox plays the box in one Python process; when it is busy all the time, it and not the
  // proxy sets the figure.
  std::printf("  %-22s %8.1f MB/s  (%5.1f %% of direct TCP)  this process %.2f CPU s/GB, devbox %.2f CPU s/GB"
              " (busy %.0f %%)\n",
              label, mb_s, 100.0 * mb_s / direct, cpu / (bytes / 1e9), devbox_cpu / (bytes / 1e9),
              100.0 * devbox_cpu / seconds);
}

void run_over(DevboxProcess& box, bool tls, const std::string& ca, std::atomic<std::uint64_t>& push) {
  Bench b;
  b.box = &box;
  auto dir = std::filesystem::temp_directory_path() / ("marn-proxy-bench-" + std::to_string(::getpid()) + (tls ? "-s" : ""));
  std::filesystem::create_directories(dir);
  auto opened = open_core(dir, nullptr, "bench", CorePlatform{});
  if (!opened) die(opened.error().full());
  b.core = *opened;
  if (tls) set_box_ca_file_for_testing(ca);
  b.call("/devbox/box/device", json{{"credential", kCredential}, {"device_id", kDevice}});
  ZozaConfig config{tls ? box.wss_endpoint() : box.ws_endpoint(), kCredential, kDevice, "bench", "linux", "0.4.1"};
  ZozaEnv env{b.rt.executor(), b.rt.blocking(), stream_server(StreamEnv{b.rt.blocking()})};
  const int conns = int(b.call("/devbox/box/connections", json::object())["connections"].size());
  b.connection = b.rt.spawn(run_one(config, b.core->services, b.command.subscribe(), env), "bench");
  b.call("/devbox/box/wait", json{{"until", "connections"}, {"count", conns + 1}});
  b.call("/devbox/box/wait", json{{"until", "hello"}, {"conn", conns + 1}});

  push.store(kOne);
  const double direct_one = direct_mb_s(1, kOne);
  push.store(kMany);
  const double direct_many = direct_mb_s(kStreams, kMany);
  std::printf("over %s\n", tls ? "wss" : "ws");
  std::printf("  %-22s %8.1f MB/s\n", "direct TCP, 1", direct_one);
  std::printf("  %-22s %8.1f MB/s\n", "direct TCP, 64", direct_many);
  proxied(b, push, "proxied, 1 stream", 1, kOne, direct_one);
  proxied(b, push, "proxied, 64 streams", kStreams, kMany, direct_many);

  b.command.set(ZozaCommand::stop);
  (void)block_on(b.rt, next_of(b.connection, deadline(10s)));
  b.rt.shutdown(deadline(5s));
  set_box_ca_file_for_testing(std::nullopt);
  std::filesystem::remove_all(dir);
}

int bench() {
  testing::NetnsConfig netns;
  netns.addresses = {kServer};
  if (auto ready = testing::setup_netns(netns); !ready) die(ready.error().full());

  std::atomic<std::uint64_t> push{0};
  auto server = testing::TcpServer::start(kServer, kPort, exchange(push));
  if (!server) die(server.error().full());

  auto dir = std::filesystem::temp_directory_path() / ("marn-proxy-bench-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ca = make_test_ca(dir);
  if (!ca) die(ca.error().full());
  DevboxOptions options;
  options.tls_cert = ca->server_cert;
  options.tls_key = ca->server_key;
  auto box = DevboxProcess::start(options);
  if (!box) die(box.error().full());
  run_over(**box, false, ca->ca_cert.string(), push);
  run_over(**box, true, ca->ca_cert.string(), push);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace marn

int main() {
  if (!marn::testing::in_netns()) {
    auto status = marn::testing::run_self_in_netns({});
    if (!status) marn::die(status.error().full());
    return *status;
  }
  return marn::bench();
}
