#include "core/commands/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base/async/async.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

ChildCommand shell(std::string script, std::string cwd = {}) {
  ChildCommand c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.cwd = std::move(cwd);
  return c;
}

// Reads until the end of the pipe (every holder of its write end is gone).
std::string read_all(UniqueFd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return out;
}

// Reads whole lines until `count` were read (or the pipe ended).
std::vector<std::string> read_lines(int fd, std::size_t count) {
  std::vector<std::string> lines;
  std::string line;
  char c;
  while (lines.size() < count && ::read(fd, &c, 1) == 1) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

// Whether a process with this id runs (a zombie counts as gone: it runs nothing any more).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return testing::eventually([&] { return !alive(pid); }, limit);
}

ExitStatus finish(ChildProcess& child) {
  auto status = child.wait_exit(10s);
  EXPECT_TRUE(status.has_value()) << "the child didn't end";
  if (!status || !status->ok()) return {};
  EXPECT_TRUE(child.reap());
  return **status;
}

TEST(ChildProcess, StartsWithWhatEveryCommandGets) {
  TempDir dir;
  // The environment variable, the working folder, an empty standard input, its own group
  // (group id = its process id), and standard error on its own pipe.
  auto child = ChildProcess::spawn(shell(
      "echo \"marn=$VANTREL_MARN\"; pwd; echo \"in=$(cat)\"; echo \"pgid=$(cut -d' ' -f5 /proc/$$/stat)\"; "
      "echo \"pid=$$\"; echo oops >&2",
      dir.path().string()));
  ASSERT_TRUE(child.ok()) << child.error().full();
  const std::string out = read_all(child->take_stdout());
  const std::string err = read_all(child->take_stderr());
  const pid_t pid = child->pid();
  EXPECT_EQ(finish(*child), (ExitStatus{0, std::nullopt}));
  const std::string id = std::to_string(pid);
  EXPECT_EQ(out, "marn=1\n" + std::filesystem::canonical(dir.path()).string() + "\nin=\npgid=" + id + "\npid=" + id + "\n");
  EXPECT_EQ(err, "oops\n");
}

TEST(ChildProcess, KeepsTheAppsDescriptorsAndSignalsOut) {
  // A descriptor opened without close-on-exec, an ignored and a blocked signal: none of them
  // may reach the command.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(::dup2(leaky, 77), 77);
  ::close(leaky);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_term {};
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &saved_term), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t saved_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &saved_mask), 0);

  auto child = ChildProcess::spawn(
      shell("if [ -e /proc/self/fd/77 ]; then echo fd77=open; else echo fd77=closed; fi; "
            "grep -E '^(SigIgn|SigBlk)' /proc/self/status"));

  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
  ::close(77);
  ASSERT_TRUE(child.ok()) << child.error().full();
  const std::string out = read_all(child->take_stdout());
  (void)finish(*child);
  std::istringstream lines(out);
  std::string fd_line, blocked_line, ignored_line;
  std::getline(lines, fd_line);
  std::getline(lines, blocked_line);
  std::getline(lines, ignored_line);
  EXPECT_EQ(fd_line, "fd77=closed");
  EXPECT_EQ(blocked_line, "SigBlk:\t0000000000000000");
  ASSERT_EQ(ignored_line.rfind("SigIgn:\t", 0), 0u) << ignored_line;
  // Signals 32 and 33 belong to the C library, which sets them itself in every program it starts.
  const std::uint64_t ignored = std::stoull(ignored_line.substr(8), nullptr, 16) & ~std::uint64_t{0x180000000};
  EXPECT_EQ(ignored, 0u) << ignored_line;
}

TEST(ChildProcess, ReportsHowItEnded) {
  struct Case {
    const char* name;
    const char* script;
    ExitStatus status;
  };
  const Case cases[] = {
      {"exit status", "exit 3", {3, std::nullopt}},
      {"success", "true", {0, std::nullopt}},
      {"killed by a signal", "kill -9 $$", {std::nullopt, SIGKILL}},
      {"terminated", "kill -TERM $$", {std::nullopt, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn(shell(c.script));
    ASSERT_TRUE(child.ok()) << child.error().full();
    EXPECT_EQ(finish(*child), c.status);
  }
}

TEST(ChildProcess, LeavesTheLeaderUnreapedUntilAskedAndKillsTheWholeGroup) {
  // Two jobs in the background: a kill of the leader alone would leave both running.
  auto child = ChildProcess::spawn(shell("sleep 1000 & echo $!; sleep 1000 & echo $!; exec sleep 1000"));
  ASSERT_TRUE(child.ok()) << child.error().full();
  UniqueFd out = child->take_stdout();
  const auto pids = read_lines(out.get(), 2);
  ASSERT_EQ(pids.size(), 2u);
  const pid_t a = std::stoi(pids[0]);
  const pid_t b = std::stoi(pids[1]);

  EXPECT_FALSE(child->exit_status().has_value()) << "it still runs";
  EXPECT_FALSE(child->reap()) << "a running leader can't be reaped";
  EXPECT_TRUE(alive(a));

  child->kill_group();
  auto status = child->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->ok());
  EXPECT_EQ((*status)->signal, SIGKILL);
  // Seen, not reaped: the id stays taken, so the leader is still listed.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child->pid())));
  EXPECT_TRUE(gone_within(a, 5s));
  EXPECT_TRUE(gone_within(b, 5s));
  EXPECT_TRUE(child->reap());
  EXPECT_TRUE(child->reaped());
}

TEST(ChildProcess, DroppingARunningChildKillsItsGroupAndReapsIt) {
  pid_t leader = 0;
  pid_t job = 0;
  {
    auto child = ChildProcess::spawn(shell("sleep 1000 & echo $!; wait"));
    ASSERT_TRUE(child.ok()) << child.error().full();
    UniqueFd out = child->take_stdout();
    const auto pids = read_lines(out.get(), 1);
    ASSERT_EQ(pids.size(), 1u);
    job = std::stoi(pids[0]);
    leader = child->pid();
    ChildProcess moved = std::move(*child);  // the moved-from handle must not act on it
  }
  EXPECT_TRUE(gone_within(job, 5s));
  // Reaped, so no zombie of it is left in the table.
  (void)testing::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(leader)); }, 5s);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader)));
}

TEST(ChildProcess, SpawnFailuresNameTheProgramAndTheReason) {
  TempDir dir;
  struct Case {
    const char* name;
    ChildCommand command;
    std::string error;
  };
  ChildCommand missing_program;
  missing_program.program = "marn-no-such-program";
  missing_program.search_path = true;
  ChildCommand missing_path;
  missing_path.program = (dir.path() / "nothing-here").string();
  ChildCommand missing_cwd = shell("true", (dir.path() / "gone").string());
  const Case cases[] = {
      {"not on PATH", missing_program, "marn-no-such-program: no such file or directory"},
      {"no such file", missing_path, missing_path.program + ": no such file or directory"},
      {"working folder gone", missing_cwd, missing_cwd.cwd + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = ChildProcess::spawn(c.command);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().full(), c.error);
  }

  ChildCommand by_name;
  by_name.program = "sh";
  by_name.args = {"-c", "exit 4"};
  by_name.search_path = true;
  auto found = ChildProcess::spawn(by_name);
  ASSERT_TRUE(found.ok()) << found.error().full();
  EXPECT_EQ(finish(*found).code, 4);
}

TEST(ChildProcess, ReadsOutputAndSeesTheEndWithoutBlockingTheRuntime) {
  Runtime rt;
  auto child = ChildProcess::spawn(shell("head -c 1000000 /dev/zero; sleep 0.2; exit 7"));
  ASSERT_TRUE(child.ok()) << child.error().full();
  auto run = [&]() -> Task<std::size_t> {
    auto ex = co_await boost::asio::this_coro::executor;
    PipeReader out(child->take_stdout(), ex);
    ExitWatch watch(*child, ex);
    std::vector<std::uint8_t> buf(16384);
    std::size_t total = 0;
    for (;;) {
      auto n = co_await out.read_some(buf);
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    auto ended = co_await next_of(watch.exited(), deadline(10s));
    EXPECT_TRUE(ended.has_value());
    co_return total;
  };
  auto total = block_on(rt, run(), deadline(20s));
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 1000000u);
  EXPECT_EQ(finish(*child).code, 7);
}

TEST(ChildProcess, ClosingAPipeEndsAReadInProgress) {
  Runtime rt;
  auto child = ChildProcess::spawn(shell("exec sleep 1000"));
  ASSERT_TRUE(child.ok()) << child.error().full();
  auto run = [&]() -> Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    PipeReader out(child->take_stdout(), ex);
    Flag done;
    auto reading = [](PipeReader reader, Flag done) -> Task<void> {
      std::vector<std::uint8_t> buf(16);
      auto n = co_await reader.read_some(buf);
      EXPECT_TRUE(n.ok());
      if (n.ok()) {
        EXPECT_EQ(*n, 0u);
      }
      done.set();
    };
    spawn(ex, reading(out, done), "reader");
    // The reader keeps waiting while the pipe stays open.
    EXPECT_FALSE((co_await next_of(done, deadline(50ms))).has_value());
    out.close();
    auto got = co_await next_of(done, deadline(5s));
    co_return got.has_value();
  };
  auto ended = block_on(rt, run(), deadline(10s));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended);
  child->kill_group();
  EXPECT_EQ(finish(*child).signal, SIGKILL);
}

}  // namespace
}  // namespace marn
