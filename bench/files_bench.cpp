// Pulling and pushing a 1 GiB file through the zoza to the native box peer (bench/peer), each
// beside the same bytes through a pipe between two processes and through the bare tunnel on the
// same path (one stream, core to box for the pull, box to core for the push), measured in turn
// in every round. Run it from a build without sanitizers:
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARN_TESTS=OFF
//   cmake --build build/bench --target files_bench && build/bench/files_bench

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/peer/zoza_rig.hpp"
#include "core/commands/file_service.hpp"

namespace {

using namespace marn;
using namespace marn::bench;
namespace fs = std::filesystem;

constexpr std::uint64_t kSize = kMaxFileBytes;  // 1 GiB
constexpr std::uint32_t kPushMessage = 65536;
constexpr int kRounds = 3;

void write_pattern_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  constexpr std::size_t kBlock = 1 << 20;
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - done));
    const auto block = devbox_pattern(done, n);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out) die("writing the source file failed");
}

void pipe_round(const std::string& line, Sample& s) {
  const auto started = std::chrono::steady_clock::now();
  if (std::system(line.c_str()) != 0) die("the local pipe failed: " + line);
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  s.bytes = double(kSize);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  PeerProcess peer({});
  auto serve = [](BlockingPool& pool) -> ServeStream {
    return [&pool](StreamTask task) { return serve_file(std::move(task), pool); };
  };
  ZozaRig rig(peer, false, "", serve, [](Settings& s, const fs::path& work) {
    s.tiers.commands = true;
    s.folders = {AllowedFolder{work.string(), AskMode::never, {}, false}};
  });
  const fs::path source = rig.work() / "source.bin";
  const fs::path target = rig.work() / "pushed.bin";
  const fs::path copy = rig.work() / "copy.bin";
  write_pattern_file(source, kSize);

  const std::string pull = fmt::format(R"({{"t":"pull","path":"{}"}})", source.string());
  const std::string push = fmt::format(R"({{"t":"push","path":"{}","size":{}}})", target.string(), kSize);
  auto pull_round = [&](Sample& s) { bulk_round(peer, 1, 0, kSize, s, "- 0", "files", pull); };
  auto push_round = [&](Sample& s) {
    std::error_code ec;
    fs::remove(target, ec);
    peer.command(fmt::format("push_framed {} {}", kPushMessage, R"({"t":"end"})"));
    bulk_round(peer, 1, kSize, 0, s, "- 0", "files", push);
    if (fs::file_size(target, ec) != kSize) die("the push did not write the whole file");
  };
  auto down = [&](Sample& s) {
    rig.set_push(kSize);
    bulk_round(peer, 1, 0, kSize, s);
  };
  auto up = [&](Sample& s) {
    rig.set_push(0);
    bulk_round(peer, 1, kSize, 0, s);
  };
  // A push flushes its file to the disk before the rename; so does the pipe's copy.
  const std::string pipe_pull = fmt::format("cat '{}' | cat > /dev/null", source.string());
  const std::string pipe_push =
      fmt::format("cat '{}' | dd of='{}' bs=1M conv=fsync status=none", source.string(), copy.string());
  {
    Sample warm;
    pull_round(warm);
    push_round(warm);
  }
  Figure pipe_down{"pipe: cat | cat > /dev/null", {}}, tunnel_down{"bare tunnel, core to box", {}},
      pulled{"pull", {}};
  Figure pipe_up{"pipe: cat | dd conv=fsync", {}}, tunnel_up{"bare tunnel, box to core", {}},
      pushed{"push (flushed to disk)", {}};
  for (int r = 0; r < kRounds; ++r) {
    pipe_down.rounds.push_back(measure([&](Sample& s) { pipe_round(pipe_pull, s); }));
    tunnel_down.rounds.push_back(measure(down));
    pulled.rounds.push_back(measure(pull_round));
    pipe_up.rounds.push_back(measure([&](Sample& s) { pipe_round(pipe_push, s); }));
    tunnel_up.rounds.push_back(measure(up));
    pushed.rounds.push_back(measure(push_round));
  }
  std::printf("a file of 1 GiB over ws (%d rounds, medians)\n", kRounds);
  pipe_down.print();
  tunnel_down.print(&pipe_down);
  pulled.print(&tunnel_down, 0.8);
  pipe_up.print();
  tunnel_up.print(&pipe_up);
  pushed.print(&tunnel_up, 0.8);
  std::error_code ec;
  fs::remove(copy, ec);
  return 0;
}
