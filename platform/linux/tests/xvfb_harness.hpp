#pragma once

// A private X server for screen tests: Xvfb on a display it picks itself (-displayfd), a window
// manager, and X clients that run against it. Everything started is killed when the harness
// goes, so tests can run in parallel with others.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace marn::testing {

class Xvfb {
 public:
  // A server with one screen of that size and 24-bit colour; `extra` goes to Xvfb as given
  // (for instance {"-extension", "MIT-SHM"} to leave an extension out).
  static Result<std::unique_ptr<Xvfb>> start(int width = 1280, int height = 800,
                                             const std::vector<std::string>& extra = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

  // Starts openbox and waits until it manages the screen.
  Result<void> start_window_manager();

  // Starts a client on this display (DISPLAY set, LANG and LC_ALL C.UTF-8); it is killed at the
  // end. Its output goes to `output_file` when given, else nowhere.
  Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& output_file = {});
  // Runs a client to its end and gives its standard output; an error when it fails or takes
  // longer than `limit`.
  Result<std::string> run(const std::vector<std::string>& argv,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Ends one spawned client now.
  void kill(pid_t pid);

  // Polls `check` every 20 ms until it holds or `limit` passes.
  template <class F>
  static bool wait_until(F check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (check()) return true;
      sleep_ms(20);
    }
    return check();
  }
  static void sleep_ms(int ms);

  // A temporary folder that lives as long as the harness.
  const std::string& temp_dir() const { return temp_dir_; }

  // Keys and buttons shown down by "xinput query-state" of the XTEST devices, as
  // "key[50]" and "button[1]"; empty when nothing is held.
  std::vector<std::string> held_inputs();

 private:
  Xvfb() = default;

  pid_t server_ = -1;
  std::string display_;
  std::string temp_dir_;
  std::vector<pid_t> children_;
};

// A 1920 × 1080 server split into two RandR monitors side by side, LEFT (the primary, at 0, 0)
// and RIGHT (at 960, 0), each 960 × 1080.
Result<std::unique_ptr<Xvfb>> two_monitors(const std::vector<std::string>& extra = {});

// A file's whole content, or none when it can't be read.
std::optional<std::string> read_file(const std::string& path);

}  // namespace marn::testing
