#pragma once

// The benchmarks' side of the native box (bench/peer/box_peer.cpp): starts it as a child
// process, sends it command lines and reads its answers, and the figures both processes print:
// the CPU time of every thread of this process and the peer's, the median over rounds, and the
// peer-bound mark.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace marn::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& args) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      std::vector<char*> argv;
      std::string path = MARN_BOX_PEER;
      argv.push_back(path.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = ::fdopen(from[0], "r");
    const auto ports = words(read_line());
    if (ports.size() != 4 || ports[0] != "ports") die("the peer did not start");
    ws_port = std::stoi(ports[1]);
    wss_port = std::stoi(ports[2]);
    tcp_port = std::stoi(ports[3]);
  }
  ~PeerProcess() {
    ::close(in_);
    std::fclose(out_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Sends one command and waits for its answer; an "error" answer ends the program.
  std::vector<std::string> command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != ssize_t(text.size())) die("the peer is gone");
    auto answer = words(read_line());
    if (answer.empty() || answer[0] == "error") die("peer: " + line + ": " + join(answer));
    return answer;
  }

  int ws_port = 0, wss_port = 0, tcp_port = 0;

 private:
  static std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> w;
    std::size_t at = 0;
    while (at < line.size()) {
      const auto sp = line.find(' ', at);
      w.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
      if (sp == std::string::npos) break;
      at = sp + 1;
    }
    return w;
  }
  static std::string join(const std::vector<std::string>& w) {
    std::string s;
    for (const auto& x : w) s += x + " ";
    return s;
  }
  std::string read_line() {
    char buf[512];
    if (!std::fgets(buf, sizeof buf, out_)) die("the peer ended");
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// CPU seconds of every thread of this process, by thread id.
inline std::map<int, double> thread_cpu() {
  std::map<int, double> cpu;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return cpu;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) continue;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command name, which is in parentheses: utime and stime are 14 and 15.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) continue;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2) {
      cpu[std::atoi(e->d_name)] = double(utime + stime) / tick;
    }
  }
  ::closedir(dir);
  return cpu;
}

// What one measured run cost: wall seconds, bytes moved, the busiest thread of this process and
// all of them, and the peer's one thread.
struct Sample {
  double seconds = 0;
  double bytes = 0;
  double core_busiest = 0;  // CPU seconds of this process's busiest thread
  double core_total = 0;    // CPU seconds of all its threads
  double peer_cpu = 0;
  double mb_s() const { return bytes / seconds / 1e6; }
};

// Measures `run`, which moves bytes and gives (seconds, bytes, peer CPU seconds).
template <class Run>
Sample measure(Run&& run) {
  const auto before = thread_cpu();
  Sample s;
  run(s);
  const auto after = thread_cpu();
  for (const auto& [tid, cpu] : after) {
    const auto it = before.find(tid);
    const double used = cpu - (it == before.end() ? 0.0 : it->second);
    s.core_total += used;
    s.core_busiest = std::max(s.core_busiest, used);
  }
  return s;
}

// The median of the rounds by throughput, printed with its costs.
struct Figure {
  std::string label;
  std::vector<Sample> rounds;

  Sample median() const {
    auto sorted = rounds;
    std::sort(sorted.begin(), sorted.end(), [](const Sample& a, const Sample& b) { return a.mb_s() < b.mb_s(); });
    return sorted[sorted.size() / 2];
  }
  // A figure whose peer was over 60 % busy says more about the peer than about the core.
  bool peer_bound() const {
    const Sample m = median();
    return m.peer_cpu / m.seconds > 0.6;
  }
  void print(const Figure* yardstick = nullptr, double goal = 0) const {
    const Sample m = median();
    const double gb = m.bytes / 1e9;
    std::printf("  %-34s %8.1f MB/s", label.c_str(), m.mb_s());
    if (yardstick != nullptr) {
      const double ratio = m.mb_s() / yardstick->median().mb_s();
      std::printf("  %.2f of %s", ratio, yardstick->label.c_str());
      if (goal > 0) std::printf(" (goal %.1f: %s)", goal, ratio >= goal ? "met" : "missed");
    }
    if (m.core_total == 0 && m.peer_cpu == 0) {
      std::printf("  (other processes)\n");
      return;
    }
    std::printf("\n  %-34s core busiest thread %3.0f %%, %.2f s/GB all threads; peer %3.0f %%%s\n", "",
                100 * m.core_busiest / m.seconds, m.core_total / gb, 100 * m.peer_cpu / m.seconds,
                peer_bound() ? "  PEER-BOUND" : "");
  }
};

// Bytes of the heap in use, kernel socket buffers not counted. mallinfo2 sees the main arena
// only: call one_heap_arena() first thing in main, so every thread allocates there.
inline std::uint64_t heap_in_use() { return mallinfo2().uordblks; }
inline void one_heap_arena() { mallopt(M_ARENA_MAX, 1); }

}  // namespace marn::bench
