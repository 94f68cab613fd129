#include "core/web/dial.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/base/async/oneshot.hpp"
#include "core/base/async/spawn.hpp"
#include "core/base/durations.hpp"
#include "core/web/lookup_threads.hpp"

namespace marn {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// The address a host text names literally, read as the gate reads it: final dots and the
// brackets of an IPv6 literal dropped.
std::optional<IpAddress> literal_of(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return parse_ip(host);
}

tcp::endpoint endpoint_of(const SocketAddress& sa) {
  if (!sa.ip.v6) return tcp::endpoint(net::ip::address_v4(sa.ip.v4_bytes()), sa.port);
  return tcp::endpoint(net::ip::address_v6(sa.ip.bytes), sa.port);
}

// What the system resolver answered: the addresses in its order, or its error text.
struct LookupAnswer {
  std::vector<SocketAddress> addresses;
  std::optional<std::string> error;
};

// Blocks in the system resolver. Without "address configured": the answer is judged and tried
// as the resolver gives it.
LookupAnswer system_lookup(const std::string& host, std::uint16_t port) {
  LookupAnswer answer;
  // The resolver reads a C string: a name with a NUL in it would be looked up cut short, as
  // another name.
  if (host.find('\0') != std::string::npos) {
    answer.error = ::gai_strerror(EAI_NONAME);
    return answer;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    const int saved = errno;
    answer.error = rc == EAI_SYSTEM ? std::system_category().message(saved) : std::string(::gai_strerror(rc));
    return answer;
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in v4{};
      std::memcpy(&v4, a->ai_addr, sizeof v4);
      Ipv4Bytes bytes{};
      std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
      answer.addresses.push_back(SocketAddress{IpAddress::from_v4(bytes), port});
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, a->ai_addr, sizeof v6);
      Ipv6Bytes bytes{};
      std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
      answer.addresses.push_back(SocketAddress{IpAddress::from_v6(bytes), port});
    }
  }
  return answer;
}

Task<void> connect_task(std::shared_ptr<tcp::socket> socket, tcp::endpoint endpoint, OneShotSender<error_code> tx) {
  auto [ec] = co_await socket->async_connect(endpoint, kAwait);
  tx.send(ec);
}

using Resolved = std::variant<std::vector<SocketAddress>, DialFailure, DialStopped>;

// The addresses of the target in answer order; a literal address is taken as it stands. Each
// lookup holds a lookup thread, so a name server that never answers holds up only the streams
// that asked it, and never the blocking pool.
Task<Resolved> resolve(const std::string& host, std::uint16_t port, const StopSignal& stop,
                       std::chrono::milliseconds lookup_limit) {
  if (auto literal = literal_of(host)) {
    std::vector<SocketAddress> one{SocketAddress{*literal, port}};
    co_return one;
  }
  const Deadline limit = deadline(lookup_limit);
  auto ends = OneShot<LookupAnswer>::make();
  auto rx = std::move(ends.second);
  auto tx = std::make_shared<OneShotSender<LookupAnswer>>(std::move(ends.first));
  // The lookup itself can't be interrupted: at the limit or the stop its late answer is dropped.
  proxy_lookup_threads().post([tx, host, port] { tx->send(system_lookup(host, port)); }, limit, stop);
  auto got = co_await rx.recv(stop, limit);
  if (got.stopped()) co_return DialStopped{};
  if (got.timed_out()) co_return DialFailure{OpenFailReason::timed_out, fmt::format("looking up {} timed out", host)};
  if (!got) {
    // Dropped unrun: its turn came only after the limit (or the stop).
    if (stop.stopped()) co_return DialStopped{};
    co_return DialFailure{OpenFailReason::timed_out, fmt::format("looking up {} timed out", host)};
  }
  if (got->error) co_return DialFailure{OpenFailReason::unreachable, fmt::format("can't resolve {}: {}", host, *got->error)};
  co_return std::move(got->addresses);
}

OpenFailReason reason_of(const error_code& ec) {
  if (ec == net::error::connection_refused) return OpenFailReason::refused;
  if (ec == net::error::timed_out) return OpenFailReason::timed_out;
  return OpenFailReason::unreachable;
}

}  // namespace

Dialed& Dialed::operator=(Dialed&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = other.address_;
  }
  return *this;
}

Dialed::~Dialed() {
  if (fd_ >= 0) ::close(fd_);
}

std::string address_text(const SocketAddress& sa) {
  if (sa.ip.v6) return fmt::format("[{}]:{}", ip_text(sa.ip), sa.port);
  return fmt::format("{}:{}", ip_text(sa.ip), sa.port);
}

Task<DialOutcome> dial(std::string host, std::uint16_t port, StopSignal stop, const Durations& limits) {
  const Executor ex = co_await net::this_coro::executor;
  Resolved looked_up = co_await resolve(host, port, stop, limits.proxy_lookup);
  if (std::holds_alternative<DialStopped>(looked_up)) co_return DialStopped{};
  if (auto* failure = std::get_if<DialFailure>(&looked_up)) co_return std::move(*failure);
  const auto& resolved = std::get<std::vector<SocketAddress>>(looked_up);

  std::vector<SocketAddress> kept;
  {
    auto it = resolved.begin();
    while (auto next = first_public_addr(it, resolved.end())) kept.push_back(*next);
  }
  if (kept.empty()) {
    const std::string first = resolved.empty() ? std::string() : ip_text(resolved.front().ip);
    co_return DialFailure{OpenFailReason::not_allowed,
                          fmt::format("{} resolves to {}, a private or local address Marn never reaches", host, first)};
  }

  DialFailure last;
  for (const SocketAddress& address : kept) {
    if (stop.stopped()) co_return DialStopped{};
    const tcp::endpoint endpoint = endpoint_of(address);
    auto socket = std::make_shared<tcp::socket>(ex);
    // Opened here, so that closing it before the connect begins makes the connect fail instead
    // of opening a socket of its own.
    error_code opened;
    socket->open(endpoint.protocol(), opened);
    if (opened) {
      last = DialFailure{OpenFailReason::unreachable, fmt::format("{}: {}", address_text(address), opened.message())};
      continue;
    }
    auto ends = OneShot<error_code>::make();
    auto rx = std::move(ends.second);
    spawn(ex, connect_task(socket, endpoint, std::move(ends.first)), "dial-connect");
    auto got = co_await rx.recv(stop, deadline(limits.proxy_connect));
    if (got && !*got) {
      error_code ignored;
      socket->set_option(tcp::no_delay(true), ignored);
      Dialed dialed(socket->release(ignored), address);
      co_return std::move(dialed);
    }
    error_code ignored;
    socket->close(ignored);  // ends a connect still running
    if (got.stopped()) co_return DialStopped{};
    if (got.timed_out()) {
      last = DialFailure{OpenFailReason::timed_out, fmt::format("{}: timed out", address_text(address))};
    } else if (got) {
      last = DialFailure{reason_of(*got), fmt::format("{}: {}", address_text(address), got->message())};
    } else {
      last = DialFailure{OpenFailReason::unreachable, fmt::format("{}: the connect ended", address_text(address))};
    }
  }
  co_return last;
}

}  // namespace marn
