#include "core/web/browser_proxy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/base/async/next.hpp"
#include "core/base/async/spawn.hpp"
#include "core/base/url.hpp"
#include "core/tunnel/host_policy.hpp"
#include "core/web/dial.hpp"

namespace marn {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using SocketPtr = std::shared_ptr<tcp::socket>;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kPumpBuffer = 64 * 1024;
// Hosts already logged as refused; past this many the list starts again.
constexpr std::size_t kRefusedHostsKept = 4096;
// How long an answered connection may take to close its side before it is cut.
constexpr auto kLinger = std::chrono::seconds(2);

void close_quietly(tcp::socket& s) {
  error_code ignored;
  s.close(ignored);
}

// Closes `socket` when the time runs out, unless destroyed first.
class Watchdog {
 public:
  Watchdog(const Executor& ex, std::chrono::milliseconds limit, const SocketPtr& socket) : timer_(ex) {
    timer_.expires_after(limit);
    timer_.async_wait([weak = std::weak_ptr<tcp::socket>(socket)](const error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) close_quietly(*s);
    });
  }
  ~Watchdog() { timer_.cancel(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  net::steady_timer timer_;
};

std::string response(int code, std::string_view reason, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      code, reason, body.size(), body);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Header {
  std::string_view name;
  std::string_view value;
};

struct Request {
  std::string_view method;
  std::string_view target;
  std::vector<Header> headers;
};

// The request line and header fields of `head` (without its final empty line), or nothing
// when they are not HTTP/1.x.
std::optional<Request> parse_head(std::string_view head) {
  Request r;
  const std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (r.method.empty() || r.target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return std::nullopt;
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = field.find(':');
    // No name, a folded line, or white space before the colon: not a field a server reads alike.
    if (colon == 0 || colon == std::string_view::npos || field.front() == ' ' || field.front() == '\t' ||
        field[colon - 1] == ' ' || field[colon - 1] == '\t') {
      return std::nullopt;
    }
    r.headers.push_back(Header{field.substr(0, colon), trim(field.substr(colon + 1))});
  }
  return r;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

struct Authority {
  std::string host;  // an IPv6 literal in brackets
  std::uint16_t port = 0;
};

// "host:port" of a CONNECT.
std::optional<Authority> parse_authority(std::string_view target) {
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  auto port = parse_port(target.substr(colon + 1));
  if (!port) return std::nullopt;
  if (host.front() == '[' ? host.back() != ']' : host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  auto parsed = parse_host(host);
  if (!parsed) return std::nullopt;
  // Judged and dialled as a browser would name it: the host parser's own form.
  return Authority{parsed->serialize(), *port};
}

// Whether a header of the request stays out of what the server gets: the hop-by-hop fields
// (the body's framing stays), every Proxy-* field, and those the request's Connection names.
bool hop_by_hop(std::string_view name, const std::vector<std::string>& named) {
  const std::string n = lower(name);
  static constexpr std::array<std::string_view, 5> kFields = {"connection", "keep-alive", "te", "trailer", "upgrade"};
  if (std::find(kFields.begin(), kFields.end(), n) != kFields.end()) return true;
  if (n.starts_with("proxy-")) return true;
  return std::find(named.begin(), named.end(), n) != named.end();
}

std::string origin_form_head(const Request& r, const Url& url) {
  std::vector<std::string> named;
  for (const Header& h : r.headers) {
    if (lower(h.name) != "connection") continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string token = lower(trim(rest.substr(0, comma)));
      if (!token.empty()) named.push_back(token);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  std::string out = fmt::format("{} {}{} HTTP/1.1\r\n", r.method, url.pathname(), url.search());
  for (const Header& h : r.headers) {
    if (hop_by_hop(h.name, named)) continue;
    out += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

}  // namespace

struct BrowserProxy::State {
  Executor ex;
  tcp::acceptor acceptor;
  BrowserProxyOptions options;
  std::uint16_t port = 0;
  StopSignal stop;
  std::set<std::string> refused_hosts;
  std::vector<std::weak_ptr<tcp::socket>> open;  // every socket, to end them on stop

  State(const Executor& e, BrowserProxyOptions o) : ex(e), acceptor(e), options(std::move(o)) {}

  void track(const SocketPtr& s) {
    std::erase_if(open, [](const auto& w) { return w.expired(); });
    open.push_back(s);
  }

  void close_all() {
    error_code ignored;
    acceptor.close(ignored);
    for (auto& w : open) {
      if (auto s = w.lock()) close_quietly(*s);
    }
    open.clear();
  }

  void note_refused(const std::string& host, const std::string& text) {
    if (refused_hosts.size() >= kRefusedHostsKept) refused_hosts.clear();
    if (!refused_hosts.insert(host).second || !options.on_refused) return;
    options.on_refused(activity::Browser{"refused", std::nullopt, text});
  }
};

namespace {

using State = BrowserProxy::State;

// Sends an answer of the proxy's own, then lets the client close its side (within a limit) so
// the answer isn't lost to a reset.
Task<void> answer_and_close(std::shared_ptr<State> st, SocketPtr client, std::string text) {
  (void)co_await net::async_write(*client, net::buffer(text), kAwait);
  error_code ignored;
  client->shutdown(tcp::socket::shutdown_send, ignored);
  Watchdog linger(st->ex, std::chrono::duration_cast<std::chrono::milliseconds>(kLinger), client);
  std::array<char, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await client->async_read_some(net::buffer(sink), kAwait);
    if (ec) break;
  }
  close_quietly(*client);
}

// One direction of a connection: everything read from `from` written to `to`; its end is a
// half-close of `to`, a failure ends both.
Task<void> pump(SocketPtr from, SocketPtr to) {
  std::vector<char> buffer(kPumpBuffer);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(net::buffer(buffer), kAwait);
    if (n > 0) {
      auto [wec, written] = co_await net::async_write(*to, net::buffer(buffer.data(), n), kAwait);
      if (wec) break;
    }
    if (ec == net::error::eof) {
      error_code ignored;
      to->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
  }
  close_quietly(*from);
  close_quietly(*to);
}

Task<void> relay(std::shared_ptr<State> st, SocketPtr client, SocketPtr upstream) {
  Flag up_done = spawn(st->ex, pump(client, upstream), "browser-proxy-up");
  co_await pump(upstream, client);
  (void)co_await next_of(up_done, st->stop);
  close_quietly(*client);
  close_quietly(*upstream);
}

// Judges and reaches one host: the connected socket, or nothing once the client was answered.
Task<SocketPtr> reach(std::shared_ptr<State> st, SocketPtr client, const std::string& host, std::uint16_t port) {
  auto refuse = [&]() -> std::string {
    std::string text = browser_proxy_refusal(host);
    st->note_refused(host, text);
    return response(403, "Forbidden", text);
  };
  if (check_host(host)) {
    co_await answer_and_close(st, client, refuse());
    co_return nullptr;
  }
  DialOutcome got = co_await dial(host, port, st->stop, st->options.durations);
  if (std::holds_alternative<DialStopped>(got)) {
    close_quietly(*client);
    co_return nullptr;
  }
  if (auto* failure = std::get_if<DialFailure>(&got)) {
    std::string text;
    if (failure->reason == OpenFailReason::not_allowed) {
      text = refuse();
    } else if (failure->reason == OpenFailReason::timed_out) {
      text = response(504, "Gateway Timeout", failure->text);
    } else {
      text = response(502, "Bad Gateway", failure->text);
    }
    co_await answer_and_close(st, client, std::move(text));
    co_return nullptr;
  }
  Dialed& dialed = std::get<Dialed>(got);
  const auto protocol = dialed.address().ip.v6 ? tcp::v6() : tcp::v4();
  auto upstream = std::make_shared<tcp::socket>(st->ex, protocol, dialed.release());
  st->track(upstream);
  co_return upstream;
}

Task<void> serve_client(std::shared_ptr<State> st, SocketPtr client) {
  std::string data;
  std::size_t head_end = std::string::npos;
  {
    Watchdog limit(st->ex, st->options.head_limit, client);
    std::array<char, 16 * 1024> buffer{};
    while (head_end == std::string::npos) {
      auto [ec, n] = co_await client->async_read_some(net::buffer(buffer), kAwait);
      if (ec || st->stop.stopped()) {
        close_quietly(*client);
        co_return;
      }
      const std::size_t from = data.size() < 3 ? 0 : data.size() - 3;
      data.append(buffer.data(), n);
      head_end = data.find("\r\n\r\n", from);
      if ((head_end == std::string::npos && data.size() > kHeadLimit) ||
          (head_end != std::string::npos && head_end + 4 > kHeadLimit)) {
        break;
      }
    }
  }
  if (head_end == std::string::npos || head_end + 4 > kHeadLimit) {
    co_await answer_and_close(st, client, response(431, "Request Header Fields Too Large", "the request head is too large"));
    co_return;
  }
  const std::string_view head = std::string_view(data).substr(0, head_end);
  const std::string rest = data.substr(head_end + 4);
  const std::string bad = response(400, "Bad Request", "bad request");

  std::optional<Request> request = parse_head(head);
  if (!request) {
    co_await answer_and_close(st, client, bad);
    co_return;
  }

  if (request->method == "CONNECT") {
    auto authority = parse_authority(request->target);
    if (!authority) {
      co_await answer_and_close(st, client, bad);
      co_return;
    }
    SocketPtr upstream = co_await reach(st, client, authority->host, authority->port);
    if (!upstream) co_return;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [ec, n] = co_await net::async_write(*client, net::buffer(established), kAwait);
    if (!ec && !rest.empty()) std::tie(ec, n) = co_await net::async_write(*upstream, net::buffer(rest), kAwait);
    if (ec) {
      close_quietly(*client);
      close_quietly(*upstream);
      co_return;
    }
    co_await relay(st, client, upstream);
    co_return;
  }

  // Absolute form, http only: https and WebSockets come as CONNECT.
  auto url = parse_url(request->target);
  if (!request->target.starts_with("http://") || !url || url->scheme != "http" || !url->host) {
    co_await answer_and_close(st, client, bad);
    co_return;
  }
  const std::string host = url->host->serialize();
  SocketPtr upstream = co_await reach(st, client, host, url->port.value_or(80));
  if (!upstream) co_return;
  std::string out = origin_form_head(*request, *url);
  out += rest;
  auto [ec, n] = co_await net::async_write(*upstream, net::buffer(out), kAwait);
  if (ec) {
    co_await answer_and_close(st, client, response(502, "Bad Gateway", fmt::format("{}: {}", host, ec.message())));
    close_quietly(*upstream);
    co_return;
  }
  co_await relay(st, client, upstream);
}

Task<void> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    auto [ec, socket] = co_await st->acceptor.async_accept(kAwait);
    if (st->stop.stopped() || ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait a moment instead of spinning.
      net::steady_timer pause(st->ex, std::chrono::milliseconds(100));
      (void)co_await pause.async_wait(kAwait);
      continue;
    }
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    error_code ignored;
    client->set_option(tcp::no_delay(true), ignored);
    st->track(client);
    spawn(st->ex, serve_client(st, client), "browser-proxy-client");
  }
}

}  // namespace

Result<std::unique_ptr<BrowserProxy>> BrowserProxy::start(const Executor& ex, BrowserProxyOptions options) {
  auto st = std::make_shared<State>(ex, std::move(options));
  error_code ec;
  const tcp::endpoint at(net::ip::address_v4::loopback(), 0);
  st->acceptor.open(at.protocol(), ec);
  if (!ec) st->acceptor.bind(at, ec);
  if (!ec) st->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("can't start the browser's proxy: {}", ec.message()));
  st->port = st->acceptor.local_endpoint(ec).port();
  spawn(ex, accept_loop(st), "browser-proxy");
  return std::unique_ptr<BrowserProxy>(new BrowserProxy(st));
}

BrowserProxy::~BrowserProxy() { stop(); }

std::uint16_t BrowserProxy::port() const { return state_->port; }

void BrowserProxy::stop() {
  state_->stop.request_stop();
  net::post(state_->ex, [st = state_] { st->close_all(); });
}

std::string browser_proxy_refusal(const std::string& host) {
  return fmt::format("{} is on a private or local network, which Yeb's browser never opens", host);
}

std::vector<std::string> browser_proxy_switches(std::uint16_t port) {
  return {fmt::format("--proxy-server=http://127.0.0.1:{}", port), "--proxy-bypass-list=<-loopback>",
          "--webrtc-ip-handling-policy=disable_non_proxied_udp"};
}

}  // namespace marn
