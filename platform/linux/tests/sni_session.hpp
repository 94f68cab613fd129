#pragma once

// What the tray tests run in: a private session bus, a private X server for GTK, GTK itself on
// the test's thread, and (on demand) the StatusNotifier host of sni_host.py that reads the items
// as a panel would. One per test program, made on first use, since GTK and GIO keep the bus and
// the display for the life of the process.

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace marn::testing {

class SniSession {
 public:
  // Starts the bus and the X server and initialises GTK; aborts the test program when it can't.
  static SniSession& get();

  // The user runtime folder this process writes to (a temporary folder).
  const std::string& runtime_dir() const { return runtime_dir_; }

  // Starts the host and waits until it owns the watcher's name. False when it didn't.
  bool start_host();
  // Ends the host (its name leaves the bus).
  void stop_host();

  // Sends one command to the host and gives its answer, running GTK's loop meanwhile so the
  // items in this process can answer the host. {"error": ...} when none came in time.
  nlohmann::json ask(const std::string& command, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Runs GTK's loop until `done` holds or `limit` passes; gives `done()`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Runs GTK's loop for `time`.
  void pump_for(std::chrono::milliseconds time);

 private:
  SniSession();
  std::string read_line(std::chrono::milliseconds limit);

  std::string runtime_dir_;
  int host_pid_ = -1;
  int host_in_ = -1;
  int host_out_ = -1;
  std::string pending_;  // host output read past the last line
};

}  // namespace marn::testing
