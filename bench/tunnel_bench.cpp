// The zoza's throughput and memory against the native box peer (bench/peer): the peer opens
// streams to a test service in the core and pushes bytes both ways through the tunnel, for 1
// stream and for 64 at once, over ws and wss; the same bytes over a bare WebSocket and over raw
// TCP between the same two processes give the ceilings, measured alternately with the zoza
// figures in every round. Each figure moves 1 GiB after a warm-up; the median of the rounds is
// printed with the CPU of both processes. Then 1000 idle streams are opened and the heap they
// cost is printed. Build without sanitizers for meaningful figures:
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
#include "bench/peer/zoza_rig.hpp"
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

using bench::Figure;
using bench::PeerProcess;
using bench::Sample;

constexpr std::uint64_t kMoved = 1ull << 30;  // bytes each figure moves, both ways together
constexpr int kRounds = 3;

// ---- The ceilings: a bare WebSocket and raw TCP between this process and the peer.

template <class Ws>
net::awaitable<void> bare_writer(Ws& ws, std::uint64_t bytes) {
  std::uint64_t sent = 0;
  ws.binary(true);
  while (sent < bytes) {
    const auto n = std::min<std::uint64_t>(bytes - sent, kMaxDataBytes);
    co_await ws.async_write(net::buffer(bench::tunnel_payload().data(), n), net::use_awaitable);
    sent += n;
  }
}

// Sends `bytes` while the peer sends as many back; the peer's text "done" says it has taken
// them all.
template <class Ws>
net::awaitable<void> bare_both_ways(Ws& ws, std::uint64_t bytes) {
  net::co_spawn(co_await net::this_coro::executor, bare_writer(ws, bytes), net::detached);
  std::uint64_t received = 0;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, net::use_awaitable);
    if (ws.got_text()) break;
    received += buffer.size();
  }
  if (received != bytes) std::fprintf(stderr, "bare: bytes went missing\n");
  // The peer's closing handshake is not part of the figure; a TLS end without close_notify is fine.
  auto [closed] = co_await ws.async_close(websocket::close_code::normal, net::as_tuple(net::use_awaitable));
  (void)closed;
}

net::awaitable<void> bare_session(net::io_context& io, ssl::context& ctx, std::uint16_t port, bool tls,
                                  std::uint64_t bytes) {
  tcp::endpoint at(net::ip::make_address("127.0.0.1"), port);
  if (tls) {
    websocket::stream<ssl::stream<tcp::socket>> ws(io, ctx);
    co_await beast::get_lowest_layer(ws).async_connect(at, net::use_awaitable);
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, net::use_awaitable);
    co_await ws.async_handshake("127.0.0.1", "/bare", net::use_awaitable);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(64 * 1024);  // as the zoza's client does
    co_await bare_both_ways(ws, bytes);
  } else {
    websocket::stream<tcp::socket> ws(io);
    co_await ws.next_layer().async_connect(at, net::use_awaitable);
    ws.next_layer().set_option(tcp::no_delay(true));
    co_await ws.async_handshake("127.0.0.1", "/bare", net::use_awaitable);
    ws.auto_fragment(false);
    ws.write_buffer_bytes(64 * 1024);
    co_await bare_both_ways(ws, bytes);
  }
}

template <class Session>
double run_io(Session session) {
  net::io_context io;
  const auto started = std::chrono::steady_clock::now();
  net::co_spawn(io, std::move(session)(io), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void bare_round(PeerProcess& peer, bool tls, const std::string& ca, std::uint64_t each_way, Sample& s) {
  peer.command("bare_push " + std::to_string(each_way));
  const double cpu0 = std::stod(peer.command("cpu")[1]);
  ssl::context ctx(ssl::context::tls_client);
  if (tls) {
    ctx.load_verify_file(ca);
    ctx.set_verify_mode(ssl::verify_peer);
  }
  const std::uint16_t port = static_cast<std::uint16_t>(tls ? peer.wss_port : peer.ws_port);
  s.seconds = run_io([&](net::io_context& io) { return bare_session(io, ctx, port, tls, each_way); });
  s.peer_cpu = std::stod(peer.command("cpu")[1]) - cpu0;
  s.bytes = 2.0 * double(each_way);
}

net::awaitable<void> tcp_writer(tcp::socket& socket, std::uint64_t bytes) {
  static const std::vector<std::uint8_t> block = devbox_pattern(0, 256 * 1024);
  std::uint64_t sent = 0;
  while (sent < bytes) {
    const auto n = std::min<std::uint64_t>(bytes - sent, block.size());
    co_await net::async_write(socket, net::buffer(block.data(), n), net::use_awaitable);
    sent += n;
  }
  socket.shutdown(tcp::socket::shutdown_send);
}

net::awaitable<void> tcp_session(net::io_context& io, std::uint16_t port, std::uint64_t bytes) {
  tcp::socket socket(io);
  co_await socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  net::co_spawn(io, tcp_writer(socket, bytes), net::detached);
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::uint64_t received = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
    received += n;
    if (ec) break;
  }
  if (received != bytes) std::fprintf(stderr, "tcp: bytes went missing\n");
}

void tcp_round(PeerProcess& peer, std::uint64_t each_way, Sample& s) {
  peer.command("tcp_push " + std::to_string(each_way));
  const double cpu0 = std::stod(peer.command("cpu")[1]);
  const auto port = static_cast<std::uint16_t>(peer.tcp_port);
  s.seconds = run_io([&](net::io_context& io) { return tcp_session(io, port, each_way); });
  s.peer_cpu = std::stod(peer.command("cpu")[1]) - cpu0;
  s.bytes = 2.0 * double(each_way);
}

// ---- The zoza: the peer as the box, the bare tunnel service of the rig in the core.

void zoza_round(bench::ZozaRig& rig, PeerProcess& peer, int streams, std::uint64_t per_stream, Sample& s) {
  rig.set_push(per_stream);
  bench::bulk_round(peer, streams, per_stream, per_stream, s);
  if (s.bytes != 2.0 * streams * double(per_stream)) std::fprintf(stderr, "zoza: bytes went missing\n");
}

void run_over(PeerProcess& peer, bool tls, const std::string& ca) {
  auto none = [](BlockingPool&) -> ServeStream { return [](StreamTask) -> Task<void> { co_return; }; };
  bench::ZozaRig rig(peer, tls, ca, none);
  std::printf("over %s (%d rounds of 1 GiB each, medians)\n", tls ? "wss" : "ws", kRounds);

  if (!tls) {
    // Idle streams: opened and held, nothing sent; the heap of the core they take.
    rig.set_push(0);
    malloc_trim(0);
    const std::uint64_t heap_before = bench::heap_in_use();
    peer.command("idle 1000 example.com 443");
    for (int i = 0; i < 500 && rig.services().status.get().active_streams < 1000; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    const std::uint64_t heap_after = bench::heap_in_use();
    std::printf("  1000 idle streams: %.1f KiB of the core's heap each (goal under 16; %llu open)\n",
                double(heap_after - heap_before) / 1000 / 1024,
                static_cast<unsigned long long>(rig.services().status.get().active_streams));
    peer.command("reset");
    for (int i = 0; i < 500 && rig.services().status.get().active_streams > 0; ++i) std::this_thread::sleep_for(10ms);
  }

  constexpr std::uint64_t kEachWay = kMoved / 2;
  constexpr int kMany = 64;
  Figure tcp_fig{"raw TCP", {}}, bare{"bare WebSocket", {}}, one{"1 stream", {}}, many{"64 streams", {}};
  // Warm-up: every path once, small.
  {
    Sample ignored;
    if (!tls) tcp_round(peer, 16 << 20, ignored);
    bare_round(peer, tls, ca, 16 << 20, ignored);
    zoza_round(rig, peer, 1, 16 << 20, ignored);
    zoza_round(rig, peer, kMany, (16 << 20) / kMany, ignored);
  }
  for (int round = 0; round < kRounds; ++round) {
    if (!tls) tcp_fig.rounds.push_back(bench::measure([&](Sample& s) { tcp_round(peer, kEachWay, s); }));
    bare.rounds.push_back(bench::measure([&](Sample& s) { bare_round(peer, tls, ca, kEachWay, s); }));
    one.rounds.push_back(bench::measure([&](Sample& s) { zoza_round(rig, peer, 1, kEachWay, s); }));
    many.rounds.push_back(bench::measure([&](Sample& s) { zoza_round(rig, peer, kMany, kEachWay / kMany, s); }));
  }
  if (!tls) tcp_fig.print();
  bare.print(tls ? nullptr : &tcp_fig);
  one.print(&bare, 0.8);
  many.print(&bare, 0.9);
}

}  // namespace
}  // namespace marn

int main() {
  using namespace marn;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  marn::bench::one_heap_arena();
  auto dir = std::filesystem::temp_directory_path() / ("marn-bench-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ca = make_test_ca(dir);
  if (!ca) bench::die(ca.error().full());
  bench::PeerProcess peer({"--cert", ca->server_cert.string(), "--key", ca->server_key.string()});
  run_over(peer, false, ca->ca_cert.string());
  run_over(peer, true, ca->ca_cert.string());
  std::filesystem::remove_all(dir);
  return 0;
}
