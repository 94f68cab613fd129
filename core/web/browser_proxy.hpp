#pragma once

// The proxy Yeb's browser is started with: every request and tunnel the browser makes (page
// scripts, redirects, WebSockets, names that resolve inside) passes the host policy here, as a
// home-internet stream does, so nothing the box drives reaches this computer's own network.
//
// HTTP/1.1 on 127.0.0.1 at a port the kernel picks. CONNECT opens a tunnel (half-closed each way
// as either side ends); a request in absolute form goes on in origin form with "Connection:
// close" and without hop-by-hop or Proxy-* headers, one request per connection. Each host is
// judged by `check_host`, then looked up once and connected to exactly a public address of the
// answer (core/web/dial.hpp). A refusal is 403; a failure to reach the host 502, or 504 when it
// timed out. The ports a page asks for are its own business: the home-internet ports don't
// apply. Bytes through here are not counted as home-internet traffic.
//
//   auto proxy = BrowserProxy::start(runtime.executor(), on_refused);
//   launch_chrome(browser_proxy_switches((*proxy)->port()));

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/async/task.hpp"
#include "core/base/durations.hpp"
#include "core/base/error.hpp"
#include "core/model/activity_log.hpp"

namespace marn {

struct BrowserProxyOptions {
  // A connection that sends no whole request head within this is closed.
  std::chrono::milliseconds head_limit = std::chrono::seconds{30};
  // Called on the proxy's executor with the browser "refused" activity, once per refused host;
  // it must not block (post the write to the blocking pool).
  std::function<void(activity::Browser)> on_refused;
  // The lookup and connect limits of each dial (the manager's copy of the core's).
  Durations durations{};
};

class BrowserProxy {
 public:
  // Listens on 127.0.0.1 and serves on `ex` until stopped or destroyed.
  static Result<std::unique_ptr<BrowserProxy>> start(const Executor& ex, BrowserProxyOptions options = {});
  // Stops listening and ends every connection it serves.
  ~BrowserProxy();
  BrowserProxy(const BrowserProxy&) = delete;
  BrowserProxy& operator=(const BrowserProxy&) = delete;

  std::uint16_t port() const;
  // Any thread. Stops listening and ends every connection.
  void stop();

  struct State;

 private:
  explicit BrowserProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The refusal text for a host of the private or local network (the reply and the activity).
std::string browser_proxy_refusal(const std::string& host);

// The switches that send every request of Chrome through the proxy at `port`, loopback too,
// and keep WebRTC from sending UDP around it.
std::vector<std::string> browser_proxy_switches(std::uint16_t port);

}  // namespace marn
