// The home-internet proxy's throughput against the native box peer (bench/peer): the peer opens
// proxied streams through the core to its own TCP listener and pushes bytes both ways, for 1
// stream and for 64 at once, over ws and wss; direct TCP connections from the same
// single-threaded peer to the same listener, 1 and 64 of them, give the yardstick, measured in
// turn in every round. The listener lives on 192.88.99.1 inside a network namespace the program
// makes for itself (it runs itself again under unshare; root is needed), so nothing leaves this
// machine. Each figure moves 1 GiB after a warm-up. Build without sanitizers for meaningful
// figures:
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARN_TESTS=OFF
//   cmake --build build/bench --target proxy_bench && build/bench/proxy_bench

#include <mcheck.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <string>

#include "bench/peer/zoza_rig.hpp"
#include "core/app/serve_stream.hpp"
#include "core/web/tests/netns.hpp"

namespace marn {
namespace {

using namespace marn::bench;

constexpr char kServer[] = "192.88.99.1";
constexpr std::uint16_t kPort = 8080;
constexpr std::uint64_t kMoved = 1ull << 30;  // both ways together, per figure
constexpr int kMany = 64;
constexpr int kRounds = 3;

void direct_round(PeerProcess& peer, int conns, std::uint64_t each, Sample& s) {
  peer.command("tcp_push " + std::to_string(each));
  const auto done = peer.command("direct " + std::to_string(conns) + " " + std::to_string(each) + " " + kServer +
                                 " " + std::to_string(kPort));
  s.seconds = std::stod(done[1]);
  s.peer_cpu = std::stod(done[2]);
  // Both ends are the peer's: each byte is counted as sent and as received.
  s.bytes = (std::stod(done[3]) + std::stod(done[4])) / 2;
}

void proxied_round(PeerProcess& peer, int streams, std::uint64_t each, Sample& s) {
  peer.command("tcp_push " + std::to_string(each));
  bulk_round(peer, streams, each, each, s, std::string(kServer) + " " + std::to_string(kPort));
  // The listener is the same peer: as in the direct figure, each byte is counted once.
  s.bytes /= 2;
}

void run_over(PeerProcess& peer, bool tls, const std::string& ca) {
  ZozaRig rig(peer, tls, ca, [](BlockingPool& pool) { return stream_server(StreamEnv{pool}); });
  if (!tls) {
    // Idle proxied streams, each with its socket to the listener: the heap of the core they take
    // (kernel socket buffers are not in it).
    constexpr int kIdle = 500;
    peer.command("tcp_push 0");
    malloc_trim(0);
    const std::uint64_t before = heap_in_use();
    if (std::getenv("MARN_MTRACE")) mtrace();
    peer.command("idle " + std::to_string(kIdle) + " " + kServer + " " + std::to_string(kPort));
    // Answered OPEN_OK: let each stream settle into its idle waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t after = heap_in_use();
    if (std::getenv("MARN_MTRACE")) muntrace();
    std::printf("%d idle proxied streams: %.1f KiB of the core's heap each (goal under 16)\n", kIdle,
                double(after - before) / kIdle / 1024);
    peer.command("reset");
  }
  constexpr std::uint64_t kOne = kMoved / 2;
  constexpr std::uint64_t kEach = kMoved / 2 / kMany;
  {
    Sample warm;
    direct_round(peer, 1, 16 << 20, warm);
    proxied_round(peer, 1, 16 << 20, warm);
    proxied_round(peer, kMany, (16 << 20) / kMany, warm);
  }
  Figure direct_one{"direct TCP, 1", {}}, direct_many{"direct TCP, 64", {}}, one{"proxied, 1 stream", {}},
      many{"proxied, 64 streams", {}};
  for (int r = 0; r < kRounds; ++r) {
    if (!tls) {
      direct_one.rounds.push_back(measure([&](Sample& s) { direct_round(peer, 1, kOne, s); }));
      direct_many.rounds.push_back(measure([&](Sample& s) { direct_round(peer, kMany, kEach, s); }));
    }
    one.rounds.push_back(measure([&](Sample& s) { proxied_round(peer, 1, kOne, s); }));
    many.rounds.push_back(measure([&](Sample& s) { proxied_round(peer, kMany, kEach, s); }));
  }
  static Figure yard_one, yard_many;
  if (!tls) {
    yard_one = direct_one;
    yard_many = direct_many;
  }
  std::printf("over %s (%d rounds of 1 GiB each, medians)\n", tls ? "wss" : "ws", kRounds);
  if (!tls) {
    direct_one.print();
    direct_many.print();
  }
  one.print(&yard_one, 0.5);
  many.print(&yard_many, 0.5);
}

int run_bench() {
  testing::NetnsConfig netns;
  netns.addresses = {kServer};
  if (auto ready = testing::setup_netns(netns); !ready) die(ready.error().full());
  auto dir = std::filesystem::temp_directory_path() / ("marn-proxy-bench-ca-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto ca = make_test_ca(dir);
  if (!ca) die(ca.error().full());
  PeerProcess peer({"--cert", ca->server_cert.string(), "--key", ca->server_key.string(), "--tcp-host", kServer,
                    "--tcp-port", std::to_string(kPort)});
  run_over(peer, false, ca->ca_cert.string());
  run_over(peer, true, ca->ca_cert.string());
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace marn

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  marn::bench::one_heap_arena();
  if (!marn::testing::in_netns()) {
    auto status = marn::testing::run_self_in_netns({});
    if (!status) marn::bench::die(status.error().full());
    return *status;
  }
  return marn::run_bench();
}
