// The zoza's throughput and memory: the devbox opens streams to a test service in the core and
// pushes bytes both ways through the tunnel, for 1 stream and for 64 at once, over ws and wss; the
// same bytes over a bare WebSocket between the same two processes give the ceiling, measured in
// the same run. Then 1000 idle streams are opened and the resident memory they cost is printed.
// Build without sanitizers for meaningful figures:
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARN_TESTS=OFF
//   cmake --build build/bench --target tunnel_bench && build/bench/tunnel_bench

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/app/core.hpp"
#include "core/tunnel/connection.hpp"
#include "core/tunnel/stream_task.hpp"
#include "core/tunnel/ws_client.hpp"
#include "tools/devbox/devbox_process.hpp"

namespace marn {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kCredential[] = "bench-credential";
constexpr char kDevice[] = "bench-device";

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// ---- The service in the core: takes everything in (crediting it back) and sends `push` bytes.

const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> bytes = devbox_pattern(0, kMaxDataBytes);
  return bytes;
}

Task<void> push_bytes(StreamTask task, std::uint64_t push) {
  std::uint64_t sent = 0;
  while (sent < push) {
    const auto n = std::min<std::uint64_t>(push - sent, kMaxDataBytes);
    const bool ok = co_await send_stream_data(task, std::span(payload().data(), n));
    if (!ok) co_return;
    sent += n;
  }
  Frame end = frame::End{task.stream_id};
  co_await send_zoza_frame(task.zoza_tx, std::move(end));
}

Task<void> bench_stream(StreamTask task, std::shared_ptr<std::atomic<std::uint64_t>> push) {
  Frame ok = frame::OpenOk{task.stream_id};
  co_await send_zoza_frame(task.zoza_tx, std::move(ok));
  const auto ex = co_await net::this_coro::executor;
  Flag sender = spawn(ex, push_bytes(task, push->load()), "bench-push");
  for (;;) {
    auto in = co_await next_of(task.incoming, task.stop);
    if (!in || in->kind == StreamInput::Kind::end) break;
    co_await return_credit(task, static_cast<std::uint32_t>(in->bytes.size()));
  }
  auto pushed = co_await next_of(sender, task.stop);
  (void)pushed;
}

// ---- The bare WebSocket between the same two processes.

template <class Ws>
net::awaitable<void> bare_writer(Ws& ws, std::uint64_t bytes, bool& written) {
  std::uint64_t sent = 0;
  while (sent < bytes) {
    const auto n = std::min<std::uint64_t>(bytes - sent, kMaxDataBytes);
    ws.binary(true);
    co_await ws.async_write(net::buffer(payload().data(), n), net::use_awaitable);
    sent += n;
  }
  written = true;
}

// Sends `bytes` to the devbox while it sends as many back; one write and one read at a time may
// overlap on a Beast stream.
template <class Ws>
net::awaitable<void> bare_both_ways(Ws& ws, std::uint64_t bytes, double& seconds) {
  const auto started = std::chrono::steady_clock::now();
  ws.binary(false);
  std::string push = "push " + std::to_string(bytes) + " " + std::to_string(kMaxDataBytes);
  co_await ws.async_write(net::buffer(push), net::use_awaitable);
  bool written = false;
  net::co_spawn(co_await net::this_coro::executor, bare_writer(ws, bytes, written), net::detached);
  std::uint64_t received = 0;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, net::use_awaitable);
    if (ws.got_text()) break;  // {"pushed": N}
    received += buffer.size();
  }
  while (!written) {
    net::steady_timer t(co_await net::this_coro::executor, 1ms);
    co_await t.async_wait(net::use_awaitable);
  }
  ws.binary(false);
  std::string stats = "stats";
  co_await ws.async_write(net::buffer(stats), net::use_awaitable);
  buffer.clear();
  co_await ws.async_read(buffer, net::use_awaitable);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto answer = json::parse(beast::buffers_to_string(buffer.data()));
  if (answer["received"] != bytes || received != bytes) std::fprintf(stderr, "bare: bytes went missing\n");
  co_await ws.async_close(websocket::close_code::normal, net::use_awaitable);
}

net::awaitable<void> bare_session(net::io_context& io, ssl::context& ctx, std::uint16_t port, bool tls,
                                  std::uint64_t bytes, double& seconds) {
  tcp::resolver resolver(io);
  auto endpoints = co_await resolver.async_resolve("127.0.0.1", std::to_string(port), net::use_awaitable);
  if (tls) {
    websocket::stream<ssl::stream<tcp::socket>> ws(io, ctx);
    co_await net::async_connect(beast::get_lowest_layer(ws), endpoints, net::use_awaitable);
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/devbox/bare", net::use_awaitable);
    ws.write_buffer_bytes(64 * 1024);  // as the zoza's client does
    co_await bare_both_ways(ws, bytes, seconds);
  } else {
    websocket::stream<tcp::socket> ws(io);
    co_await net::async_connect(ws.next_layer(), endpoints, net::use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    co_await ws.async_handshake("127.0.0.1", "/devbox/bare", net::use_awaitable);
    ws.write_buffer_bytes(64 * 1024);
    co_await bare_both_ways(ws, bytes, seconds);
  }
}

double bare_seconds(std::uint16_t port, bool tls, const std::string& ca, std::uint64_t bytes) {
  net::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  if (tls) {
    ctx.load_verify_file(ca);
    ctx.set_verify_mode(ssl::verify_peer);
  }
  double seconds = 0;
  net::co_spawn(io, bare_session(io, ctx, port, tls, bytes, seconds), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return seconds;
}

// ---- One run over ws or wss.

struct Bench {
  Runtime rt;
  std::shared_ptr<std::atomic<std::uint64_t>> push = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Core> core;
  Watch<ZozaCommand> command{ZozaCommand::run};
  Flag connection;
  DevboxProcess* box = nullptr;

  json call(std::string_view path, const json& body) {
    auto got = box->call(path, body);
    if (!got) {
      std::fprintf(stderr, "devbox %.*s: %s\n", int(path.size()), path.data(), got.error().full().c_str());
      std::exit(1);
    }
    return *got;
  }
};

Task<void> run_one(ZozaConfig config, std::shared_ptr<Services> services, WatchReceiver<ZozaCommand> rx, ZozaEnv env) {
  auto outcome = co_await run_connection(std::move(config), std::move(services), std::move(rx), std::move(env));
  if (outcome.kind == ConnectionOutcome::Kind::failed) std::fprintf(stderr, "connection: %s\n", outcome.error.c_str());
}

void transfer(Bench& b, const char* label, int streams, std::uint64_t per_stream, double bare_mb_s) {
  b.push->store(per_stream);
  const double cpu0 = cpu_seconds();
  auto got = b.call("/devbox/box/bulk", json{{"streams", streams}, {"push", per_stream}, {"expect", per_stream},
                                             {"until_end", true}, {"host", "example.com"}, {"port", 443},
                                             {"timeout", 300}});
  const double cpu = cpu_seconds() - cpu0;
  const double seconds = got["seconds"];
  const double bytes = double(got["pushed"]) + double(got["received"]);
  const double mb_s = bytes / seconds / 1e6;
  std::printf("  %-24s %8.1f MB/s  (%5.1f %% of bare)  core CPU %.2f s/GB, devbox CPU %.2f s/GB\n", label, mb_s,
              100.0 * mb_s / bare_mb_s, cpu / (bytes / 1e9), double(got["devbox_cpu_seconds"]) / (bytes / 1e9));
}

void run_over(DevboxProcess& box, bool tls, const std::string& ca) {
  Bench b;
  b.box = &box;
  auto dir = std::filesystem::temp_directory_path() / ("marn-bench-" + std::to_string(::getpid()) + (tls ? "-s" : ""));
  std::filesystem::create_directories(dir);
  auto opened = open_core(dir, nullptr, "bench", CorePlatform{});
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().full().c_str());
    std::exit(1);
  }
  b.core = *opened;
  if (tls) set_box_ca_file_for_testing(ca);
  b.call("/devbox/box/device", json{{"credential", kCredential}, {"device_id", kDevice}});
  auto push = b.push;
  ServeStream serve = [push](StreamTask task) { return bench_stream(std::move(task), push); };
  ZozaConfig config{tls ? box.wss_endpoint() : box.ws_endpoint(), kCredential, kDevice, "bench", "linux", "0.4.1"};
  const int conns = int(b.call("/devbox/box/connections", json::object())["connections"].size());
  b.connection = b.rt.spawn(run_one(config, b.core->services, b.command.subscribe(), ZozaEnv{b.rt.executor(), b.rt.blocking(), serve}), "bench");
  b.call("/devbox/box/wait", json{{"until", "connections"}, {"count", conns + 1}});
  b.call("/devbox/box/wait", json{{"until", "hello"}, {"conn", conns + 1}});
  std::printf("over %s\n", tls ? "wss" : "ws");

  if (!tls) {
    // Idle streams: opened and held, nothing sent.
    b.push->store(0);
    const std::uint64_t before = resident_bytes();
    const std::uint64_t heap_before = mallinfo2().uordblks;
    const int first_id = 1;
    b.call("/devbox/box/flood",
           json{{"count", 1000}, {"host", "example.com"}, {"port", 443}, {"wait", true}, {"timeout", 60}});
    for (int i = 0; i < 200 && b.core->services->status.get().active_streams < 1000; ++i) std::this_thread::sleep_for(10ms);
    const std::uint64_t after = resident_bytes();
    const std::uint64_t heap_after = mallinfo2().uordblks;
    std::printf("  1000 idle streams: %.1f KiB resident each, %.1f KiB of heap each (%llu open)\n",
                double(after - before) / 1000 / 1024, double(heap_after - heap_before) / 1000 / 1024,
                static_cast<unsigned long long>(b.core->services->status.get().active_streams));
    // Done with them: the box resets them all.
    for (int id = first_id; id < first_id + 1000; ++id) b.call("/devbox/box/reset", json{{"stream", id}});
  }
  constexpr std::uint64_t kOne = 64ull << 20;
  constexpr std::uint64_t kMany = 2ull << 20;
  const std::uint16_t port = tls ? *box.https_port() : box.http_port();
  const double bare_s = bare_seconds(port, tls, ca, kOne);
  const double bare_mb_s = 2.0 * kOne / bare_s / 1e6;
  std::printf("  %-24s %8.1f MB/s\n", "bare WebSocket", bare_mb_s);
  transfer(b, "1 stream", 1, kOne, bare_mb_s);
  transfer(b, "64 streams", 64, kMany, bare_mb_s);

  b.command.set(ZozaCommand::stop);
  auto ended = block_on(b.rt, next_of(b.connection, deadline(10s)));
  (void)ended;
  b.rt.shutdown(deadline(5s));
  set_box_ca_file_for_testing(std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marn

int main() {
  using namespace marn;
  auto dir = std::filesystem::temp_directory_path() / ("marn-bench-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ca = make_test_ca(dir);
  if (!ca) {
    std::fprintf(stderr, "%s\n", ca.error().full().c_str());
    return 1;
  }
  DevboxOptions options;
  options.tls_cert = ca->server_cert;
  options.tls_key = ca->server_key;
  auto box = DevboxProcess::start(options);
  if (!box) {
    std::fprintf(stderr, "%s\n", box.error().full().c_str());
    return 1;
  }
  run_over(**box, false, ca->ca_cert.string());
  run_over(**box, true, ca->ca_cert.string());
  std::filesystem::remove_all(dir);
  return 0;
}
