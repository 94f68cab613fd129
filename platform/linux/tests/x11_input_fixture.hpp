#pragma once

// The fixture of the input tests: a private X server with a window manager, an X11Desktop on
// it, terminals that read one typed line, and a reader of what xev printed.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/tests/xvfb_harness.hpp"
#include "platform/linux/x11_desktop.hpp"

namespace marn::x11 {

using testing::Xvfb;
using D = Direction;

// How long a new X client may take to show its window and get ready.
inline constexpr std::chrono::seconds kClientStart{30};

// A server with a window manager, shared by the tests of one suite.
class X11Input : public ::testing::Test {
 protected:
  // The server of the suite; a suite that needs another screen gives its own.
  virtual Result<std::unique_ptr<Xvfb>> start_server() { return Xvfb::start(1280, 800); }

  void SetUp() override {
    auto x = start_server();
    ASSERT_TRUE(x.ok()) << x.error().full();
    xvfb_ = std::move(*x);
    ASSERT_TRUE(xvfb_->start_window_manager().ok());
    desktop_ = std::make_unique<X11Desktop>(xvfb_->display());
  }
  void TearDown() override {
    desktop_.reset();
    xvfb_.reset();
  }

  std::uint32_t find_window(const std::string& title) {
    // Polled rather than --sync: xdotool's own wait can miss a window mapped while it looks.
    // The limit is generous since the search ends once the window is there: beside a whole
    // test suite a new xterm can take many seconds to map.
    std::uint32_t id = 0;
    Xvfb::wait_until([&] {
      auto out = xvfb_->run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
      if (out.ok() && !out->empty()) id = static_cast<std::uint32_t>(std::stoul(*out));
      return id != 0;
    }, kClientStart);
    return id;
  }

  // An xterm whose shell reads one line and writes it to a file; gives the file's path.
  // Its process is terminal_pid_. `options` go to xterm.
  std::string reading_terminal(const std::string& title, const std::vector<std::string>& options = {}) {
    const std::string out = xvfb_->temp_dir() + "/" + title + ".txt";
    start_terminal(title, "IFS= read -r line; printf '%s' \"$line\" > '" + out + ".part' && mv '" + out + ".part' '" +
                              out + "'",
                   options);
    return out;
  }

  // An xterm whose shell reads lines until it ends, writing the n-th (from 0) to the file
  // lines_path(it, n); gives `it`, the files' stem. Its process is terminal_pid_.
  std::string lines_terminal(const std::string& title) {
    const std::string stem = xvfb_->temp_dir() + "/" + title;
    start_terminal(title, "n=0; while IFS= read -r line; do printf '%s' \"$line\" > '" + stem +
                              ".part' && mv '" + stem + ".part' '" + stem + ".'$n.txt; n=$((n+1)); done");
    return stem;
  }
  static std::string lines_path(const std::string& stem, int n) { return stem + "." + std::to_string(n) + ".txt"; }

  // Starts an xterm running `script` in sh, and activates it once the shell runs.
  void start_terminal(const std::string& title, const std::string& script, const std::vector<std::string>& options = {}) {
    const std::string ready = xvfb_->temp_dir() + "/" + title + ".ready";
    std::vector<std::string> argv{"xterm", "-T", title, "-geometry", "80x10+10+10"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-e", "sh", "-c", "touch '" + ready + "'; " + script});
    auto pid = xvfb_->spawn(argv);
    EXPECT_TRUE(pid.ok());
    terminal_pid_ = pid.ok() ? *pid : -1;
    auto id = find_window(title);
    EXPECT_NE(id, 0u);
    // Keys that arrive before xterm runs its shell are lost, so wait for the shell.
    EXPECT_TRUE(Xvfb::wait_until([&] { return testing::read_file(ready).has_value(); }, kClientStart));
    activate(id);
  }

  // Brings the window to the front with the keyboard focus.
  void activate(std::uint32_t id) {
    EXPECT_TRUE(xvfb_->run({"xdotool", "windowactivate", "--sync", std::to_string(id)}).ok());
    EXPECT_TRUE(Xvfb::wait_until([&] { return active_window() == id; }));
  }
  // The window manager's active window, or 0.
  std::uint32_t active_window() {
    auto out = xvfb_->run({"xdotool", "getactivewindow"});
    return out.ok() && !out->empty() ? static_cast<std::uint32_t>(std::stoul(*out)) : 0;
  }

  // An xev window that has the keyboard focus and logs key events; gives the log's path.
  std::string key_window(const std::string& name) {
    const std::string log = xvfb_->temp_dir() + "/" + name + ".xev";
    EXPECT_TRUE(xvfb_->spawn({"xev", "-geometry", "300x200+50+50", "-name", name, "-event", "keyboard",
                              "-event", "focus"},
                             log).ok());
    auto id = find_window(name);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(xvfb_->run({"xdotool", "windowactivate", "--sync", std::to_string(id)}).ok());
    // xev logs the focus it gets once it is ready to read keys.
    EXPECT_TRUE(Xvfb::wait_until([&] { return testing::read_file(log).value_or("").find("FocusIn") != std::string::npos; },
                                 kClientStart));
    return log;
  }

  std::optional<std::string> line_from(const std::string& path) {
    std::optional<std::string> line;
    Xvfb::wait_until([&] { return (line = testing::read_file(path)).has_value(); }, kClientStart);
    return line;
  }

  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<X11Desktop> desktop_;
  pid_t terminal_pid_ = -1;  // of the last reading terminal
};

struct XEvent {
  std::string type;
  int root_x = 0, root_y = 0;
  int button = 0;
  int keycode = 0;
  std::string keysym;  // its name, as xev read it ("z", "Shift_L")
  unsigned state = 0;
};

// The key, button and motion events xev printed, in order.
inline std::vector<XEvent> read_xev(const std::string& text) {
  std::vector<XEvent> events;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    for (const char* type : {"ButtonPress", "ButtonRelease", "MotionNotify", "KeyPress", "KeyRelease"}) {
      if (line.rfind(std::string(type) + " event", 0) == 0) {
        XEvent e;
        e.type = type;
        events.push_back(e);
      }
    }
    if (events.empty()) continue;
    auto& e = events.back();
    if (auto at = line.find("root:("); at != std::string::npos) {
      std::sscanf(line.c_str() + at, "root:(%d,%d)", &e.root_x, &e.root_y);
    }
    if (auto at = line.find("state 0x"); at != std::string::npos) {
      std::sscanf(line.c_str() + at, "state 0x%x", &e.state);
    }
    if (auto at = line.find("keycode "); at != std::string::npos) {
      std::sscanf(line.c_str() + at, "keycode %d", &e.keycode);
      if (auto sym = line.find("(keysym 0x", at); sym != std::string::npos) {
        auto comma = line.find(", ", sym);
        auto close = line.find(')', comma);
        if (comma != std::string::npos && close != std::string::npos) e.keysym = line.substr(comma + 2, close - comma - 2);
      }
    }
    if (auto at = line.find("button "); at != std::string::npos) {
      std::sscanf(line.c_str() + at, "button %d", &e.button);
    }
  }
  return events;
}

// The key events of one type ("KeyPress", "KeyRelease") in xev's log, from the `from`-th on.
inline std::vector<XEvent> xev_key_events(const std::string& log, const std::string& type, std::size_t from = 0) {
  std::vector<XEvent> keys;
  for (auto& e : read_xev(testing::read_file(log).value_or(""))) {
    if (e.type == type) keys.push_back(std::move(e));
  }
  keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(std::min(from, keys.size())));
  return keys;
}

// Their key codes.
inline std::vector<int> xev_keys(const std::string& log, const std::string& type, std::size_t from = 0) {
  std::vector<int> codes;
  for (const auto& e : xev_key_events(log, type, from)) codes.push_back(e.keycode);
  return codes;
}

}  // namespace marn::x11
