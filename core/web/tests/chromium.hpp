#pragma once

// Test support: Debian's chromium, headless, with a profile of its own, and a DevTools
// connection of the test's own to it (a plain WebSocket on loopback).
//
//   Chromium browser;                      // or Chromium({"--proxy-server=..."})
//   json r = browser.call("Target.createTarget", {{"url", "about:blank"}});
//   std::string page = browser.attach(r["targetId"]);
//   json v = browser.evaluate(page, "1 + 1");

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace marn::testing {

class Chromium {
 public:
  explicit Chromium(const std::vector<std::string>& extra_args = {});
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  // The executable, or "" when none is installed.
  static std::string executable();

  // The DevTools port chromium listens on.
  int devtools_port() const { return port_; }

  // Sends a command (on `session` when not empty) and waits for its reply, which it gives
  // whole ({"id", "result"} or {"id", "error"}). Throws when no reply comes in time.
  nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                      const std::string& session = "");
  // Attaches to a target (flat sessions); its sessionId.
  std::string attach(const std::string& target_id);
  // Runtime.evaluate's value (returnByValue, awaiting promises) in `session`.
  nlohmann::json evaluate(const std::string& session, const std::string& expression);

  // The first message (received before or after this call) that `match` accepts. Throws when
  // none comes in time.
  nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& match);

  // Every text message chromium sent so far, in order (replies and events).
  const std::vector<std::string>& received() const { return received_; }

 private:
  std::string read_text(std::chrono::seconds limit);

  struct Ws;
  std::string profile_;
  pid_t pid_ = -1;
  int port_ = 0;
  int next_id_ = 1;
  std::unique_ptr<Ws> ws_;
  std::vector<std::string> received_;
};

}  // namespace marn::testing
