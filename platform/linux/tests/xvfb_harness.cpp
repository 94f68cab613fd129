#include "platform/linux/tests/xvfb_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace marn::testing {

namespace {

std::vector<std::string> environment(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("DISPLAY=") || v.starts_with("LANG=") || v.starts_with("LC_ALL=") ||
        v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("XDG_SESSION_TYPE=")) {
      continue;
    }
    env.emplace_back(v);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  env.push_back("LANG=C.UTF-8");
  env.push_back("LC_ALL=C.UTF-8");
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits up to `limit` for the child; kills it when it is still there.
bool reap(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    pid_t got = waitpid(pid, &st, WNOHANG);
    if (got == pid) {
      if (status != nullptr) *status = st;
      return true;
    }
    if (got < 0) return false;
    if (std::chrono::steady_clock::now() >= end) break;
    Xvfb::sleep_ms(5);
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return false;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  reap(pid, std::chrono::seconds(2));
}

// Where a child's descriptor comes from: a file opened for it, or one of ours.
struct Redirect {
  int target;
  std::string path;  // opened for the child when `from` is -1
  int flags = O_WRONLY | O_CREAT | O_APPEND;
  int from = -1;
};

// fork and exec, so the child can ask to die with us: a test that crashes must not leave an X
// server holding the test runner's pipes.
Result<pid_t> spawn_with(const std::vector<std::string>& argv, const std::string& display,
                         std::vector<Redirect> redirects) {
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);
  auto env = environment(display);
  auto env_ptrs = pointers(env);
  std::vector<int> opened;
  for (auto& r : redirects) {
    int fd = r.from;
    if (fd < 0) {
      fd = open(r.path.c_str(), r.flags | O_CLOEXEC, 0600);
      if (fd < 0) return errno_error("opening " + r.path, errno);
      opened.push_back(fd);
    }
    r.from = fd;
  }
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return errno_error("starting " + argv[0], errno);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    for (const auto& r : redirects) dup2(r.from, r.target);
    execvpe(args[0].c_str(), arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  for (int fd : opened) close(fd);
  return pid;
}

}  // namespace

void Xvfb::sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height, const std::vector<std::string>& extra) {
  std::unique_ptr<Xvfb> x(new Xvfb());
  char dir[] = "/tmp/marn-xvfb-XXXXXX";
  if (mkdtemp(dir) == nullptr) return errno_error("making a temporary folder", errno);
  x->temp_dir_ = dir;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno_error("making a pipe", errno);
  // Kept clear of 3, so the dup2 below always makes a fresh descriptor without close-on-exec.
  int writer = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  close(fds[1]);
  fds[1] = writer;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -noreset: the server would otherwise start afresh whenever its last client leaves, losing
  // monitors and key maps a test set up.
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", screen, "-nolisten", "tcp"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto pid = spawn_with(argv, "",
                        {{0, "/dev/null", O_RDONLY}, {1, "/dev/null", O_WRONLY},
                         {2, x->temp_dir_ + "/xvfb.log"}, {3, "", 0, fds[1]}});
  close(fds[1]);
  if (!pid.ok()) {
    close(fds[0]);
    return std::move(pid).error();
  }
  x->server_ = *pid;
  std::string number;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  number.erase(std::remove_if(number.begin(), number.end(), [](char c) { return c < '0' || c > '9'; }),
               number.end());
  if (number.empty()) return Error("Xvfb didn't say which display it took");
  x->display_ = ":" + number;
  return x;
}

Xvfb::~Xvfb() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) stop(*it);
  stop(server_);
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
  }
}

Result<pid_t> Xvfb::spawn(const std::vector<std::string>& argv, const std::string& output_file) {
  const std::string out = output_file.empty() ? "/dev/null" : output_file;
  auto pid = spawn_with(argv, display_,
                        {{0, "/dev/null", O_RDONLY}, {1, out, O_WRONLY | O_CREAT | O_TRUNC},
                         {2, temp_dir_ + "/clients.log"}});
  if (pid.ok()) children_.push_back(*pid);
  return pid;
}

void Xvfb::kill(pid_t pid) {
  stop(pid);
  std::erase(children_, pid);
}

Result<std::string> Xvfb::run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno_error("making a pipe", errno);
  auto pid = spawn_with(argv, display_,
                        {{0, "/dev/null", O_RDONLY}, {1, "", 0, fds[1]}, {2, temp_dir_ + "/clients.log"}});
  close(fds[1]);
  if (!pid.ok()) {
    close(fds[0]);
    return std::move(pid).error();
  }
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (!reap(*pid, std::max(left, std::chrono::milliseconds(100)), &status)) {
    return Error(argv[0] + " took too long");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error(argv[0] + " failed: " + out);
  }
  return out;
}

Result<void> Xvfb::start_window_manager() {
  auto pid = spawn({"openbox", "--sm-disable"});
  if (!pid.ok()) return std::move(pid).error();
  // openbox announces itself on the root window once it manages the screen.
  bool up = wait_until([&] {
    auto out = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, std::chrono::seconds(2));
    return out.ok() && out->find("window id") != std::string::npos;
  }, std::chrono::seconds(10));
  if (!up) return Error("openbox didn't start");
  // It announces itself a little before it handles map requests; a window mapped in between
  // would stay unmanaged and unmapped.
  sleep_ms(500);
  return Ok{};
}

std::vector<std::string> Xvfb::held_inputs() {
  std::vector<std::string> held;
  // The XTEST devices hold what synthetic input pressed; the core devices can't be queried.
  for (const char* device : {"Virtual core XTEST keyboard", "Virtual core XTEST pointer"}) {
    auto out = run({"xinput", "query-state", device});
    if (!out.ok()) {
      held.push_back(std::string("query failed: ") + device);
      continue;
    }
    std::istringstream lines(*out);
    std::string line;
    while (std::getline(lines, line)) {
      auto at = line.find("=down");
      if (at == std::string::npos) continue;
      auto start = line.find_first_not_of(" \t");
      held.push_back(line.substr(start, at - start));
    }
  }
  return held;
}

Result<std::unique_ptr<Xvfb>> two_monitors(const std::vector<std::string>& extra) {
  auto xvfb = Xvfb::start(1920, 1080, extra);
  if (!xvfb) return std::move(xvfb).error();
  for (auto args : {std::vector<std::string>{"xrandr", "--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"},
                    std::vector<std::string>{"xrandr", "--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}}) {
    auto done = (*xvfb)->run(args);
    if (!done) return std::move(done).error();
  }
  return std::move(*xvfb);
}

}  // namespace marn::testing
