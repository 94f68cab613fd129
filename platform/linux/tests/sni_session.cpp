#include "platform/linux/tests/sni_session.hpp"

#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/linux/tests/xvfb_harness.hpp"
#include "testing/eventually.hpp"

namespace marn::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A child started with pipes; killed when the program ends.
struct Child {
  GPid pid = -1;
  int in = -1, out = -1;
};

Child spawn(const std::vector<std::string>& argv, bool with_stdin) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  GError* err = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &c.pid,
                                with_stdin ? &c.in : nullptr, &c.out, nullptr, &err)) {
    std::string text = err->message;
    g_error_free(err);
    throw std::runtime_error("can't start " + argv[0] + ": " + text);
  }
  return c;
}

// Reads one line from `fd` (blocking, with a limit), for the bus address.
std::string first_line(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char ch;
    if (::read(fd, &ch, 1) != 1) break;
    if (ch == '\n') return got;
    got += ch;
  }
  throw std::runtime_error("no line came from the child");
}

struct Processes {
  std::unique_ptr<Xvfb> xvfb;
  GPid bus = -1;
  std::string folder;
  ~Processes() {
    if (bus > 0) {
      ::kill(bus, SIGTERM);
      ::waitpid(bus, nullptr, 0);
    }
    std::error_code ec;
    if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  }
};

Processes& processes() {
  static Processes p;
  return p;
}

}  // namespace

SniSession& SniSession::get() {
  static SniSession* session = [] {
    try {
      return new SniSession();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tray test session: %s\n", e.what());
      std::abort();
    }
  }();
  return *session;
}

SniSession::SniSession() {
  char tmpl[] = "/tmp/marn-tray-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  runtime_dir_ = tmpl;
  processes().folder = runtime_dir_;
  // GLib reads these once, so they are set before anything of GLib asks.
  ::setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);

  // A bus that starts no services: nothing of the machine's (a keyring, the accessibility bus)
  // comes up on it, so the tests touch nothing outside their folder.
  const std::string config = runtime_dir_ + "/bus.conf";
  {
    std::FILE* out = std::fopen(config.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("can't write " + config);
    std::fputs(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
        out);
    std::fclose(out);
  }
  Child bus = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, false);
  processes().bus = bus.pid;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", first_line(bus.out, std::chrono::seconds(10)).c_str(), 1);

  auto xvfb = Xvfb::start(640, 480);
  if (!xvfb) throw std::runtime_error(xvfb.error().full());
  processes().xvfb = std::move(xvfb).value();
  ::setenv("DISPLAY", processes().xvfb->display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to start
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK can't open the display");
}

bool SniSession::start_host() {
  stop_host();
  Child host = spawn({"/usr/bin/python3", SNI_HOST_SCRIPT}, true);
  host_pid_ = host.pid;
  host_in_ = host.in;
  host_out_ = host.out;
  pending_.clear();
  const auto line = read_line(std::chrono::seconds(10));
  return !line.empty() && nlohmann::json::parse(line, nullptr, false).value("ready", false);
}

void SniSession::stop_host() {
  if (host_pid_ <= 0) return;
  ::close(host_in_);
  ::close(host_out_);
  ::kill(host_pid_, SIGTERM);
  ::waitpid(host_pid_, nullptr, 0);
  host_pid_ = host_in_ = host_out_ = -1;
  // Let the items here see the watcher's name go.
  pump_for(std::chrono::milliseconds(100));
}

nlohmann::json SniSession::ask(const std::string& command, std::chrono::milliseconds limit) {
  if (host_pid_ <= 0) return {{"error", "no host runs"}};
  const std::string line = command + "\n";
  if (::write(host_in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return {{"error", "can't write to the host"}};
  }
  const std::string reply = read_line(limit);
  if (reply.empty()) return {{"error", "no answer from the host to " + command}};
  return nlohmann::json::parse(reply, nullptr, false);
}

std::string SniSession::read_line(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (true) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (Clock::now() >= end) return {};
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    pollfd p{host_out_, POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(host_out_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool SniSession::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The main loop runs between the looks, so the D-Bus calls of the item and the host go through.
  return eventually(
      [&] {
        if (done()) return true;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return false;
      },
      limit, std::chrono::milliseconds(2));
}

void SniSession::pump_for(std::chrono::milliseconds time) {
  const auto end = Clock::now() + time;
  pump_until([&] { return Clock::now() >= end; }, time + std::chrono::milliseconds(100));
}

}  // namespace marn::testing
