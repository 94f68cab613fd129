#include "core/web/proxy.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/base/async/blocking.hpp"
#include "core/base/async/oneshot.hpp"
#include "core/base/async/spawn.hpp"
#include "core/base/durations.hpp"
#include "core/model/activity_log.hpp"
#include "core/tunnel/zoza_host.hpp"
#include "core/tunnel/host_policy.hpp"
#include "core/model/activity_task.hpp"

namespace marn {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Credit for bytes written to the destination goes back in batches above this size, or as soon
// as the box has nothing more queued.
constexpr std::uint64_t kCreditBatch = 0xffff;
// How long the copy directions may take to wind down once the copying stopped; each of their
// waits ends on the stop, so this is only a backstop.
constexpr auto kWindDown = std::chrono::seconds(5);

struct Failure {
  OpenFailReason reason = OpenFailReason::unreachable;
  std::string text;
};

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

// "1.2.3.4:80", "[2001:db9::1]:443".
std::string address_text(const SocketAddress& sa) {
  if (sa.ip.v6) return fmt::format("[{}]:{}", ip_text(sa.ip), sa.port);
  return fmt::format("{}:{}", ip_text(sa.ip), sa.port);
}

// What the system resolver answered: the addresses in its order, or its error text.
struct LookupAnswer {
  std::vector<SocketAddress> addresses;
  std::optional<std::string> error;
};

// Blocks in the system resolver, on the blocking pool. Without "address configured": the answer
// is judged and tried as the resolver gives it.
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

// What the connect phase ends with: a connection, a failure, or the stop.
struct Reached {
  std::shared_ptr<tcp::socket> socket;
  SocketAddress address;
};
struct Stopped {};
using ConnectOutcome = std::variant<Reached, Failure, Stopped>;
using Resolved = std::variant<std::vector<SocketAddress>, Failure, Stopped>;

// The addresses of the target in answer order; a literal address is taken as it stands. Each
// lookup blocks a pool thread of its own, so a name server that never answers holds up only the
// streams that asked it.
Task<Resolved> resolve(BlockingPool& blocking, const OpenTarget& target, const StopSignal& stop) {
  if (auto literal = literal_of(target.host)) {
    std::vector<SocketAddress> one{SocketAddress{*literal, target.port}};
    co_return one;
  }
  auto lookup = [host = target.host, port = target.port, stop] {
    // Queued behind other work while the stream stopped: nobody waits for the answer.
    if (stop.stopped()) return LookupAnswer{};
    return system_lookup(host, port);
  };
  const Deadline limit = deadline(durations().proxy_lookup);
  // The lookup itself can't be interrupted: at the limit or the stop its late answer is dropped.
  auto got = co_await run_blocking_until(blocking, std::move(lookup), stop, limit);
  if (got.stopped()) co_return Stopped{};
  if (got.timed_out()) {
    co_return Failure{OpenFailReason::timed_out, fmt::format("looking up {} timed out", target.host)};
  }
  if (!got) {
    co_return Failure{OpenFailReason::unreachable, fmt::format("can't resolve {}: the lookup ended", target.host)};
  }
  if (got->error) {
    co_return Failure{OpenFailReason::unreachable, fmt::format("can't resolve {}: {}", target.host, *got->error)};
  }
  co_return std::move(got->addresses);
}

OpenFailReason reason_of(const error_code& ec) {
  if (ec == net::error::connection_refused) return OpenFailReason::refused;
  if (ec == net::error::timed_out) return OpenFailReason::timed_out;
  return OpenFailReason::unreachable;
}

Task<ConnectOutcome> connect_phase(const Executor& ex, BlockingPool& blocking, const OpenTarget& target,
                                   const StopSignal& stop) {
  Resolved looked_up = co_await resolve(blocking, target, stop);
  if (std::holds_alternative<Stopped>(looked_up)) co_return Stopped{};
  if (auto* failure = std::get_if<Failure>(&looked_up)) co_return std::move(*failure);
  const auto& resolved = std::get<std::vector<SocketAddress>>(looked_up);

  std::vector<SocketAddress> kept;
  {
    auto it = resolved.begin();
    while (auto next = first_public_addr(it, resolved.end())) kept.push_back(*next);
  }
  if (kept.empty()) {
    const std::string first = resolved.empty() ? std::string() : ip_text(resolved.front().ip);
    co_return Failure{OpenFailReason::not_allowed,
                      fmt::format("{} resolves to {}, a private or local address Marn never reaches", target.host,
                                  first)};
  }

  Failure last;
  for (const SocketAddress& address : kept) {
    if (stop.stopped()) co_return Stopped{};
    const tcp::endpoint endpoint = endpoint_of(address);
    auto socket = std::make_shared<tcp::socket>(ex);
    // Opened here, so that closing it before the connect begins makes the connect fail instead
    // of opening a socket of its own.
    error_code opened;
    socket->open(endpoint.protocol(), opened);
    if (opened) {
      last = Failure{OpenFailReason::unreachable, fmt::format("{}: {}", address_text(address), opened.message())};
      continue;
    }
    auto ends = OneShot<error_code>::make();
    auto rx = std::move(ends.second);
    spawn(ex, connect_task(socket, endpoint, std::move(ends.first)), "proxy-connect");
    auto got = co_await rx.recv(stop, deadline(durations().proxy_connect));
    if (got && !*got) co_return Reached{std::move(socket), address};
    error_code ignored;
    socket->close(ignored);  // ends a connect still running
    if (got.stopped()) co_return Stopped{};
    if (got.timed_out()) {
      last = Failure{OpenFailReason::timed_out, fmt::format("{}: timed out", address_text(address))};
    } else if (got) {
      last = Failure{reason_of(*got), fmt::format("{}: {}", address_text(address), got->message())};
    } else {
      last = Failure{OpenFailReason::unreachable, fmt::format("{}: the connect ended", address_text(address))};
    }
  }
  co_return last;
}

// The copying, shared by its two directions. Everything runs on the stream's executor, one
// step at a time, so the socket sees at most one read and one write at once.
struct Carry {
  StreamTask task;
  std::shared_ptr<tcp::socket> socket;
  // The stream's stop, or the end of the copying after a RESET: no frame follows a RESET.
  StopSignal stop;
  std::atomic<std::uint64_t> up{0};
  std::atomic<std::uint64_t> down{0};
  std::atomic<bool> reset_sent{false};

  // Sends RESET once and ends both directions.
  Task<void> reset(std::string_view reason) {
    if (reset_sent.exchange(true)) co_return;
    stop.request_stop();
    Frame frame = frame::Reset{task.stream_id, std::string(reason)};
    co_await send_zoza_frame(task.zoza_tx, std::move(frame));
  }
};

// Destination to box: one reused buffer, each read sent as one DATA frame within the credit.
Task<void> carry_down(std::shared_ptr<Carry> c) {
  std::vector<std::uint8_t> buffer(kMaxDataBytes);
  ZozaHost& services = *c->task.services;
  for (;;) {
    if (c->stop.stopped()) co_return;
    auto [ec, n] = co_await c->socket->async_read_some(net::buffer(buffer), kAwait);
    if (c->stop.stopped()) co_return;
    if (ec == net::error::connection_reset) {
      co_await c->reset(kDestinationReset);
      co_return;
    }
    if (ec || n == 0) {
      Frame end = frame::End{c->task.stream_id};
      co_await send_zoza_frame(c->task.zoza_tx, std::move(end));
      co_return;
    }
    auto credit = co_await c->task.window.take(n, c->stop);
    if (!credit) co_return;
    c->down.fetch_add(n);
    services.bytes_down.fetch_add(n);
    std::vector<std::uint8_t> message;
    encode_data_frame_into(c->task.stream_id, std::span<const std::uint8_t>(buffer.data(), n), message);
    auto sent = co_await c->task.zoza_tx.send(ZozaMessage::binary(std::move(message)), c->stop);
    if (!sent) co_return;
  }
}

// Box to destination: every DATA written whole, END as a half-close, credit returned in batches.
Task<void> carry_up(std::shared_ptr<Carry> c) {
  ZozaHost& services = *c->task.services;
  std::uint64_t pending = 0;
  for (;;) {
    auto in = co_await next_of(c->task.incoming, c->stop);
    if (!in) co_return;  // stopped, or the stream left the table
    if (in->kind == StreamInput::Kind::end) {
      error_code ignored;
      c->socket->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (in->bytes.empty()) continue;
    auto [ec, n] = co_await net::async_write(*c->socket, net::buffer(in->bytes), kAwait);
    if (c->stop.stopped()) co_return;
    if (ec || n != in->bytes.size()) {
      co_await c->reset(ec == net::error::connection_reset ? kDestinationReset : kDestinationClosed);
      co_return;
    }
    c->up.fetch_add(n);
    services.bytes_up.fetch_add(n);
    pending += n;
    if (pending > kCreditBatch || c->task.incoming.size() == 0) {
      co_await return_credit(c->task, static_cast<std::uint32_t>(pending));
      pending = 0;
    }
  }
}

}  // namespace

Task<void> serve_proxy(StreamTask task, BlockingPool& blocking) {
  const auto start = SteadyClock::now();
  const Executor ex = co_await net::this_coro::executor;
  ZozaHost& services = *task.services;

  ConnectOutcome outcome = co_await connect_phase(ex, blocking, task.target, task.stop);
  if (std::holds_alternative<Stopped>(outcome)) co_return;  // stopped: nothing is sent
  if (auto* failure = std::get_if<Failure>(&outcome)) {
    if (failure->reason == OpenFailReason::not_allowed) {
      ActivityEvent refused = activity::Refused{task.target.host, task.target.port, failure->text};
      co_await record_activity_on(blocking, services.activity, std::move(refused));
    }
    Frame fail = frame::OpenFail{task.stream_id, failure->reason, failure->text};
    co_await send_zoza_frame(task.zoza_tx, std::move(fail));
    co_return;
  }

  Reached reached = std::get<Reached>(std::move(outcome));
  {
    error_code ignored;
    reached.socket->set_option(tcp::no_delay(true), ignored);
  }
  Frame ok = frame::OpenOk{task.stream_id};
  co_await send_zoza_frame(task.zoza_tx, std::move(ok));

  auto carry = std::make_shared<Carry>();
  carry->task = task;
  carry->socket = reached.socket;
  carry->stop = task.stop.child();
  Flag down_done = spawn(ex, carry_down(carry), "proxy-down");
  Flag up_done = spawn(ex, carry_up(carry), "proxy-up");
  if (co_await next_of(down_done, carry->stop)) (void)co_await next_of(up_done, carry->stop);
  if (!down_done.is_set() || !up_done.is_set()) {
    // Stopped, or one direction reset the stream: closing the socket ends what still runs.
    carry->stop.request_stop();
    error_code ignored;
    carry->socket->close(ignored);
    const Deadline wind_down = deadline(kWindDown);
    (void)co_await next_of(down_done, wind_down);
    (void)co_await next_of(up_done, wind_down);
  }

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  ActivityEvent line = activity::Proxy{task.target.host,
                                       task.target.port,
                                       ip_text(reached.address.ip),
                                       carry->up.load(),
                                       carry->down.load(),
                                       static_cast<std::uint64_t>(ms)};
  co_await record_activity_on(blocking, services.activity, std::move(line));
}

}  // namespace marn
