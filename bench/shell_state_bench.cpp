// The shell's state figures, one run: get_state on a busy core, the activity view's read of a
// full log beside `tail -n 200` of the same file, and how many refreshes (snapshot, tray, event)
// fit in a second. Build it without sanitizers for meaningful numbers (RelWithDebInfo: the -O3 of
// Release aborts it in the desktop fake's set_tray, not yet understood):
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build/bench --target shell_state_bench && build/bench/shell_state_bench

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "shell/commands.hpp"
#include "shell/refresh.hpp"
#include "shell/tests/shell_fixture.hpp"

extern char** environ;

namespace {

using namespace marn;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "shell_state_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs `fn` for about `budget` seconds (at least `min_runs` times); the mean seconds per run.
template <class F>
double mean_of(F fn, double budget = 1.0, int min_runs = 20) {
  int runs = 0;
  const auto start = Clock::now();
  while (runs < min_runs || seconds_since(start) < budget) {
    fn();
    ++runs;
  }
  return seconds_since(start) / runs;
}

// A core as busy as the window ever sees it.
struct BusyCore {
  testing::TempDir folders;
  std::unique_ptr<testing::ShellFixture> f;
};

std::unique_ptr<BusyCore> busy_core() {
  auto busy = std::make_unique<BusyCore>();
  auto& folders = busy->folders;
  ZozaFile file;
  file.pairing = testing::test_pairing();
  for (int i = 0; i < 20; ++i) {
    auto path = folders.path() / fmt::format("project-{}", i);
    if (i % 4 != 0) std::filesystem::create_directories(path);  // a quarter of them are gone
    file.settings.folders.push_back(testing::allowed(path.string(), AskMode::once, {"git", "npm", "make"}));
  }
  busy->f = std::make_unique<testing::ShellFixture>(file);
  auto& oversight = busy->f->services().oversight;
  for (int i = 0; i < 10; ++i) {
    oversight.register_command(RunningCommand{fmt::format("npm run build -- --step {}", i), "/w", "yeb", 0, 1});
  }
  for (int i = 0; i < 5; ++i) {
    oversight.post_approval(PendingApproval{"run", "Run a command?", "make all", "yeb", "/w", std::nullopt, 0, 0}, 1);
  }
  return busy;
}

void get_state_figure(testing::ShellFixture& f) {
  const auto& state = *f.app.try_app_state();
  std::size_t bytes = 0;
  const double per = mean_of([&] {
    auto got = command_get_state(f.app, state);
    if (!got) die(got.error().full());
    bytes = got->dump().size();
  });
  fmt::print("get_state (20 folders, 10 commands, 5 questions): {:.1f} us per call, {} bytes of JSON\n", per * 1e6,
             bytes);
}

void activity_figure() {
  testing::ShellFixture f;
  const auto log = f.data / "activity.jsonl";
  {
    std::string text;
    for (int i = 0; text.size() < 10 * 1024 * 1024; ++i) {
      text += fmt::format(
          R"({{"at":"2026-01-31T09:05:07.042Z","kind":"proxy","host":"registry.npmjs.org","port":443,"ip":"104.16.{}.{}","bytesUp":{},"bytesDown":{},"ms":{}}})"
          "\n",
          i % 256, i % 200, i * 7 % 100000, i * 13 % 1000000, i % 900);
    }
    testing::write_file(log, text);
  }
  const auto& state = *f.app.try_app_state();
  const double ours = mean_of([&] {
    auto got = command_activity(f.app, state, 200);
    if (!got || got->size() != 200) die("the activity read didn't give 200 entries");
  });
  const std::string path = log.string();
  const double tail = mean_of([&] {
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"tail", "-n", "200", path.c_str(), nullptr};
    if (posix_spawnp(&pid, "tail", &actions, nullptr, const_cast<char**>(argv), environ) != 0) die("can't start tail");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("tail failed");
  });
  fmt::print("activity n 200 on a {:.1f} MiB log: {:.1f} us; tail -n 200: {:.1f} us; ratio {:.2f} (goal: at most 3)\n",
             double(std::filesystem::file_size(log)) / (1024 * 1024), ours * 1e6, tail * 1e6, ours / tail);
}

void refresh_figure(testing::ShellFixture& f) {
  // A fixed number: the fake desktop keeps every event and menu it is given.
  constexpr int kRefreshes = 2000;
  const auto start = Clock::now();
  for (int i = 0; i < kRefreshes; ++i) refresh_ui(f.app);
  const double took = seconds_since(start);
  fmt::print("refresh_ui with the tray (busy core as above): {:.0f} per second (goal: at least 20); {} menus set\n",
             kRefreshes / took, f.desktop.trays().size());
}

}  // namespace

int main() {
  auto busy = busy_core();
  get_state_figure(*busy->f);
  std::fflush(stdout);
  activity_figure();
  std::fflush(stdout);
  refresh_figure(*busy->f);
  return 0;
}
