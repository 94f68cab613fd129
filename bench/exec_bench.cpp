// The exec figure against the native box peer (bench/peer): commands writing to their standard
// output through the zoza, beside the same bytes through a pipe between two processes and through
// the bare tunnel on the same path (the same number of streams, core to box), measured in turn
// in every round. A request's output is capped at 16 MiB, so each figure is 64 commands writing
// exactly the cap, 8 at a time: 1 GiB. Build it without sanitizers for meaningful numbers:
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARN_TESTS=OFF
//   cmake --build build/bench --target exec_bench && build/bench/exec_bench

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bench/peer/zoza_rig.hpp"
#include "core/commands/exec_service.hpp"

namespace {

using namespace marn;
using namespace marn::bench;

constexpr std::uint64_t kCap = 16777216;  // the largest output cap a request can ask for
constexpr int kAtOnce = 8;
constexpr int kBatches = 8;
constexpr int kRounds = 3;

// The same bytes through a pipe between two processes, as many pipelines at once.
void pipe_round(Sample& s) {
  std::string line = "sh -c '";
  for (int i = 0; i < kAtOnce; ++i) line += fmt::format("head -c {} /dev/zero | cat > /dev/null & ", kCap);
  line += "wait'";
  const auto started = std::chrono::steady_clock::now();
  for (int b = 0; b < kBatches; ++b) {
    if (std::system(line.c_str()) != 0) die("the local pipe failed");
  }
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  s.bytes = double(kCap) * kAtOnce * kBatches;
}

void batches(Sample& s, const std::function<void(Sample&)>& one) {
  for (int b = 0; b < kBatches; ++b) {
    Sample part;
    one(part);
    s.seconds += part.seconds;
    s.peer_cpu += part.peer_cpu;
    s.bytes += part.bytes;
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  PeerProcess peer({});
  auto serve = [](BlockingPool& pool) -> ServeStream {
    return [&pool](StreamTask task) { return serve_exec(std::move(task), pool); };
  };
  ZozaRig rig(peer, false, "", serve, [](Settings& s, const std::filesystem::path& work) {
    s.tiers.commands = true;
    s.folders = {AllowedFolder{work.string(), AskMode::never, {}, false}};
  });
  // The login shell reads HOME's profile; an empty one keeps start-up scripts out of the figure.
  ::setenv("HOME", rig.home().c_str(), 1);

  const std::string request =
      fmt::format(R"({{"t":"exec","command":"head -c {} /dev/zero","maxOutput":{}}})", kCap, kCap);
  auto exec_batch = [&](Sample& s) { bulk_round(peer, kAtOnce, 0, kCap, s, "- 0", "exec", request); };
  auto tunnel_batch = [&](Sample& s) {
    rig.set_push(kCap);
    bulk_round(peer, kAtOnce, 0, kCap, s);
  };
  {
    Sample warm;
    exec_batch(warm);
    tunnel_batch(warm);
  }
  Figure pipe{"pipe between two processes", {}}, tunnel{"bare tunnel, core to box", {}}, exec{"exec output", {}};
  for (int r = 0; r < kRounds; ++r) {
    pipe.rounds.push_back(measure([&](Sample& s) { pipe_round(s); }));
    tunnel.rounds.push_back(measure([&](Sample& s) { batches(s, tunnel_batch); }));
    exec.rounds.push_back(measure([&](Sample& s) { batches(s, exec_batch); }));
  }
  std::printf("exec: %d commands writing %llu bytes each, %d at a time, over ws (%d rounds, medians)\n",
              kAtOnce * kBatches, static_cast<unsigned long long>(kCap), kAtOnce, kRounds);
  pipe.print();
  tunnel.print(&pipe);
  exec.print(&tunnel, 0.8);
  return 0;
}
