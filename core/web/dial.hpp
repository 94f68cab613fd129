#pragma once

// Resolve and connect, as the host policy wants it for the home-internet proxy and for the
// browser's proxy: the name looked up once (on the lookup threads, within the lookup limit),
// only the public addresses of the answer kept, in answer order, each tried within the connect
// limit, and the connection made to exactly the address that was judged, so a name whose answer
// changes can't lead past the check. A literal address is judged the same way.
//
//   auto got = co_await dial(host, port, stop);
//   if (auto* d = std::get_if<Dialed>(&got)) socket.assign(protocol, d->release());

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"
#include "core/base/durations.hpp"
#include "core/tunnel/host_policy.hpp"
#include "core/model/open_fail.hpp"

namespace marn {

// A connected TCP socket (its descriptor, owned) and the address it reached.
class Dialed {
 public:
  Dialed(int fd, SocketAddress address) : fd_(fd), address_(address) {}
  Dialed(Dialed&& other) noexcept : fd_(std::exchange(other.fd_, -1)), address_(other.address_) {}
  Dialed& operator=(Dialed&& other) noexcept;
  ~Dialed();

  const SocketAddress& address() const { return address_; }
  // Hands the descriptor over.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  SocketAddress address_;
};

struct DialFailure {
  // not_allowed: every address of the answer was private or local.
  OpenFailReason reason = OpenFailReason::unreachable;
  std::string text;
};

struct DialStopped {};

using DialOutcome = std::variant<Dialed, DialFailure, DialStopped>;

// Runs on the caller's executor; the stop ends it at any step. The lookup and each connect keep
// the proxy limits of `limits` (borrowed until it ends: await at once).
Task<DialOutcome> dial(std::string host, std::uint16_t port, StopSignal stop, const Durations& limits);

// "1.2.3.4:80", "[2001:db9::1]:443".
std::string address_text(const SocketAddress& sa);

}  // namespace marn
