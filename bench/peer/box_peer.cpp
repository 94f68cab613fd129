// A native box for the benchmarks, so that their figures measure the core and not the box.
//
// One thread and one epoll. It accepts the core's WebSocket (ws, or wss when given a certificate)
// and speaks the tunnel frames from its own code; it also serves a bare WebSocket and a raw TCP
// listener (the ceilings, and the destination of proxied streams), and makes direct TCP
// connections to that listener for the proxy's yardstick. Everything it sends is gathered from
// one static pattern without copies (TLS aside, which encrypts into a buffer anyway); what it
// receives is parsed in place in one read buffer per socket and only counted.
//
// It is driven by lines on stdin and answers each on stdout when the work is done (no polling):
//   bulk K PUSH EXPECT HOST PORT [SERVICE] [REQUEST_JSON]  K streams on the latest zoza
//       connection; each pushes PUSH pattern bytes and END, and takes EXPECT bytes and END.
//       ->  done SECONDS CPU_SECONDS SENT RECEIVED
//   idle K HOST PORT          opens K streams and holds them  ->  ok K
//   reset                     resets every held stream        ->  ok 0
//   tcp_push N                what each accepted TCP connection sends back  ->  ok N
//   direct K N HOST PORT      K TCP connections, N bytes each way  ->  done SECONDS CPU SENT RECEIVED
//   bare_push N               what a bare WebSocket sends back  ->  ok N
//   push_framed M TRAILER     the next bulk pushes binary service messages of M bytes once the
//                             core has sent something, then the JSON TRAILER, no END  ->  ok M
//   hello                     waits for a zoza connection's hello  ->  ok
//   cpu                       ->  cpu SECONDS (this process so far)
// At start it prints "ports WS WSS TCP" (WSS 0 without a certificate).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// ---- The wire, written apart from the core's codec.

constexpr std::uint8_t kOpen = 1, kOpenOk = 2, kOpenFail = 3, kData = 4, kWindow = 5, kEnd = 6, kReset = 7;
constexpr std::uint64_t kWindowBytes = 262144;
constexpr std::uint32_t kMaxData = 32768;
constexpr std::uint64_t kGrantBatch = 65536;
constexpr std::size_t kReadBuffer = 1 << 20;
constexpr std::size_t kPatternBytes = 1 << 20;
constexpr std::size_t kOutLimit = 1 << 20;  // bytes queued on a socket before streams wait

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

const std::uint8_t* pattern() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kPatternBytes + kMaxData);
    std::uint32_t x = 2463534242u;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = std::uint8_t(x);
    }
    return b;
  }();
  return bytes.data();
}

double now_s() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One piece of output: a small header written in place and a body that points into the pattern
// or into `owned`.
struct Piece {
  std::uint8_t head[24];
  std::uint8_t head_len = 0;
  const std::uint8_t* body = nullptr;
  std::uint32_t body_len = 0;
  std::string owned;      // the body when `body` is null
  std::size_t done = 0;  // bytes of head + body already written
  std::size_t size() const { return head_len + body_len; }
  // Pieces move inside the queue, and a short owned string moves with them: its address is
  // taken only when writing.
  const std::uint8_t* body_ptr() const {
    return body != nullptr ? body : reinterpret_cast<const std::uint8_t*>(owned.data());
  }
};

// A WebSocket frame header from the server (never masked).
std::uint8_t ws_head(std::uint8_t* p, std::uint8_t opcode, std::uint64_t len) {
  p[0] = std::uint8_t(0x80 | opcode);
  if (len < 126) {
    p[1] = std::uint8_t(len);
    return 2;
  }
  if (len < 65536) {
    p[1] = 126;
    p[2] = std::uint8_t(len >> 8);
    p[3] = std::uint8_t(len);
    return 4;
  }
  p[1] = 127;
  for (int i = 0; i < 8; ++i) p[2 + i] = std::uint8_t(len >> (56 - 8 * i));
  return 10;
}

struct Stream {
  std::uint32_t id = 0;
  std::uint64_t credit = kWindowBytes;  // what we may still send
  std::uint64_t push_left = 0;
  std::uint64_t offset = 0;
  std::uint64_t received = 0;
  std::uint64_t owed = 0;  // received and not yet granted back
  std::uint32_t framed = 0;  // push as binary service messages of this many bytes; 0: raw
  std::uint64_t msg_left = 0;  // bytes left of the message being pushed
  std::string trailer;         // framed: a JSON message sent after the bytes, in place of END
  bool waits = false;          // framed: pushes once the core has sent something
  bool open = false, got_end = false, end_queued = false, failed = false, held = false;
};

enum class Role { http, zoza, bare, tcp_in, tcp_out };

struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  bool tls_ready = true;
  Role role = Role::http;
  std::vector<std::uint8_t> in = std::vector<std::uint8_t>(kReadBuffer);
  std::size_t in_start = 0, in_end = 0;
  std::deque<Piece> out;
  std::size_t out_bytes = 0;
  std::vector<std::uint8_t> staging;  // TLS only
  std::size_t staging_at = 0;
  bool dead = false;
  bool close_after_write = false;
  // zoza
  bool hello = false;
  std::unordered_map<std::uint32_t, Stream> streams;
  std::vector<std::uint32_t> pushing;  // streams with bytes left, round robin
  std::size_t push_next = 0;
  // bare and tcp
  std::uint64_t push_left = 0, offset = 0, received = 0, expect = 0;
  bool eof = false, shut = false;
};

struct Job {
  enum class Kind { none, bulk, direct, idle, hello } kind = Kind::none;
  double started = 0, cpu = 0;
  std::uint64_t expect = 0;
  std::size_t waiting = 0;
};

class Peer {
 public:
  int run(int argc, char** argv);

 private:
  void accept_on(int listener, Role role, bool tls);
  void on_event(Conn* c);
  void read_some(Conn* c);
  void write_some(Conn* c);
  void parse(Conn* c);
  bool parse_http(Conn* c);
  void on_ws_message(Conn* c, std::uint8_t opcode, std::uint8_t* p, std::size_t n, const std::uint8_t* mask);
  void on_frame(Conn* c, std::uint8_t type, std::uint32_t id, const std::uint8_t* payload, std::size_t n);
  void fill(Conn* c);
  void queue_ws(Conn* c, std::uint8_t opcode, std::string payload);
  void queue_frame(Conn* c, std::uint8_t type, std::uint32_t id, std::string payload);
  void command(const std::string& line);
  void check_job();
  void reply(const std::string& text);
  void drop(Conn* c);
  Conn* newest_zoza();

  int ep_ = -1;
  int ws_listen_ = -1, wss_listen_ = -1, tcp_listen_ = -1;
  SSL_CTX* tls_ = nullptr;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::string control_;
  Job job_;
  std::uint32_t next_id_ = 1;
  std::uint64_t tcp_push_ = 0, bare_push_ = 0;
  std::uint32_t framed_ = 0;
  std::string trailer_;
  std::uint64_t job_sent_base_ = 0, job_received_base_ = 0;
  std::uint64_t total_sent_ = 0, total_received_ = 0;
};

int listen_on(const char* host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
    std::perror("box_peer: listen");
    std::exit(1);
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void add_fd(int ep, int fd, void* tag, std::uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.ptr = tag;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
}

// Tags for the listeners and stdin: small integers never taken for a Conn's address.
void* tag(std::uintptr_t n) { return reinterpret_cast<void*>(n); }

int Peer::run(int argc, char** argv) {
  std::string cert, key, tcp_host = "127.0.0.1";
  std::uint16_t tcp_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--cert") cert = argv[i + 1];
    if (a == "--key") key = argv[i + 1];
    if (a == "--tcp-host") tcp_host = argv[i + 1];
    if (a == "--tcp-port") tcp_port = std::uint16_t(std::atoi(argv[i + 1]));
  }
  (void)pattern();
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  ws_listen_ = listen_on("127.0.0.1", 0);
  tcp_listen_ = listen_on(tcp_host.c_str(), tcp_port);
  add_fd(ep_, ws_listen_, tag(1), EPOLLIN);
  add_fd(ep_, tcp_listen_, tag(3), EPOLLIN);
  if (!cert.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "box_peer: can't load the certificate\n");
      return 1;
    }
    SSL_CTX_set_mode(tls_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    wss_listen_ = listen_on("127.0.0.1", 0);
    add_fd(ep_, wss_listen_, tag(2), EPOLLIN);
  }
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  add_fd(ep_, 0, tag(4), EPOLLIN);
  reply("ports " + std::to_string(port_of(ws_listen_)) + " " +
        std::to_string(wss_listen_ < 0 ? 0 : port_of(wss_listen_)) + " " + std::to_string(port_of(tcp_listen_)));

  epoll_event events[256];
  for (;;) {
    const int n = epoll_wait(ep_, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      const auto t = reinterpret_cast<std::uintptr_t>(events[i].data.ptr);
      if (t == 1) {
        accept_on(ws_listen_, Role::http, false);
      } else if (t == 2) {
        accept_on(wss_listen_, Role::http, true);
      } else if (t == 3) {
        accept_on(tcp_listen_, Role::tcp_in, false);
      } else if (t == 4) {
        char buf[4096];
        for (;;) {
          const ssize_t got = ::read(0, buf, sizeof buf);
          if (got == 0) return 0;  // the bench went away
          if (got < 0) break;
          control_.append(buf, std::size_t(got));
        }
        for (std::size_t nl; (nl = control_.find('\n')) != std::string::npos;) {
          std::string line = control_.substr(0, nl);
          control_.erase(0, nl + 1);
          command(line);
        }
      } else {
        on_event(static_cast<Conn*>(events[i].data.ptr));
      }
    }
    // Sockets that died are closed after the batch, so no event points at a freed one.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->dead) {
        drop(it->get());
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    check_job();
  }
}

void Peer::accept_on(int listener, Role role, bool tls) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->role = role;
    if (role == Role::tcp_in) c->push_left = tcp_push_;
    if (tls) {
      c->ssl = SSL_new(tls_);
      SSL_set_fd(c->ssl, fd);
      SSL_set_accept_state(c->ssl);
      c->tls_ready = false;
    }
    add_fd(ep_, fd, c.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
    Conn* raw = c.get();
    conns_.push_back(std::move(c));
    on_event(raw);
  }
}

void Peer::drop(Conn* c) {
  if (c->ssl) {
    (void)SSL_shutdown(c->ssl);
    SSL_free(c->ssl);
  }
  epoll_ctl(ep_, EPOLL_CTL_DEL, c->fd, nullptr);
  ::close(c->fd);
}

void Peer::on_event(Conn* c) {
  if (c->dead) return;
  if (!c->tls_ready) {
    const int r = SSL_do_handshake(c->ssl);
    if (r != 1) {
      const int e = SSL_get_error(c->ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) c->dead = true;
      return;
    }
    c->tls_ready = true;
  }
  read_some(c);
  if (c->dead) return;
  fill(c);
  write_some(c);
}

void Peer::read_some(Conn* c) {
  for (;;) {
    if (c->in_start == c->in_end) c->in_start = c->in_end = 0;
    if (c->in_end == c->in.size()) {
      // A partial frame at the end: moved to the front (at most one frame's worth).
      std::memmove(c->in.data(), c->in.data() + c->in_start, c->in_end - c->in_start);
      c->in_end -= c->in_start;
      c->in_start = 0;
      if (c->in_end == c->in.size()) {
        c->dead = true;
        return;
      }
    }
    ssize_t n;
    const std::size_t room = c->in.size() - c->in_end;
    if (c->ssl) {
      std::size_t got = 0;
      const int r = SSL_read_ex(c->ssl, c->in.data() + c->in_end, room, &got);
      if (r != 1) {
        const int e = SSL_get_error(c->ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
        c->eof = true;
        if (c->role != Role::tcp_in) c->dead = true;
        return;
      }
      n = ssize_t(got);
    } else {
      n = ::recv(c->fd, c->in.data() + c->in_end, room, 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        c->dead = true;
        return;
      }
      if (n == 0) {
        c->eof = true;
        if (c->role == Role::tcp_in || c->role == Role::tcp_out) {
          // Only once everything queued has gone out: closing earlier would drop it.
          if (c->role == Role::tcp_in && c->shut) c->dead = true;
          return;
        }
        c->dead = true;
        return;
      }
    }
    c->in_end += std::size_t(n);
    parse(c);
    if (c->dead) return;
  }
}

void Peer::parse(Conn* c) {
  if (c->role == Role::tcp_in || c->role == Role::tcp_out) {
    const std::size_t n = c->in_end - c->in_start;
    c->received += n;
    total_received_ += n;
    c->in_start = c->in_end = 0;
    return;
  }
  if (c->role == Role::http && !parse_http(c)) return;
  for (;;) {
    std::uint8_t* p = c->in.data() + c->in_start;
    const std::size_t avail = c->in_end - c->in_start;
    if (avail < 2) return;
    const std::uint8_t opcode = p[0] & 0x0f;
    const bool masked = (p[1] & 0x80) != 0;
    std::uint64_t len = p[1] & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      if (avail < 4) return;
      len = std::uint64_t(p[2]) << 8 | p[3];
      at = 4;
    } else if (len == 127) {
      if (avail < 10) return;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
      at = 10;
    }
    const std::uint8_t* mask = nullptr;
    if (masked) {
      if (avail < at + 4) return;
      mask = p + at;
      at += 4;
    }
    if (len > kReadBuffer / 2) {
      c->dead = true;
      return;
    }
    if (avail < at + len) return;
    on_ws_message(c, opcode, p + at, std::size_t(len), mask);
    c->in_start += at + std::size_t(len);
    if (c->dead) return;
  }
}

bool Peer::parse_http(Conn* c) {
  const std::string_view text(reinterpret_cast<const char*>(c->in.data() + c->in_start), c->in_end - c->in_start);
  const auto end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, end);
  std::string key;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t nl = head.find("\r\n", at);
    if (nl == std::string_view::npos) nl = head.size();
    std::string line(head.substr(at, nl - at));
    std::string lower = line;
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.rfind("sec-websocket-key:", 0) == 0) {
      key = line.substr(18);
      key.erase(0, key.find_first_not_of(' '));
      key.erase(key.find_last_not_of(" \r") + 1);
    }
    at = nl + 2;
  }
  c->role = head.find(" /bare") != std::string_view::npos ? Role::bare : Role::zoza;
  if (c->role == Role::zoza) {
    // Little unsent data in the kernel, so that credit is not queued behind it there either.
    int lowat = 128 * 1024;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  }
  const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), sha);
  unsigned char accept[64];
  const int alen = EVP_EncodeBlock(accept, sha, SHA_DIGEST_LENGTH);
  Piece piece;
  piece.owned = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                std::string(reinterpret_cast<char*>(accept), std::size_t(alen)) + "\r\n\r\n";
  c->out_bytes += piece.owned.size();
  piece.body_len = std::uint32_t(piece.owned.size());
  c->out.push_back(std::move(piece));
  c->in_start += end + 4;
  if (c->role == Role::bare) c->push_left = c->expect = bare_push_;
  return true;
}

void unmask(std::uint8_t* p, std::size_t n, const std::uint8_t* mask, std::size_t from = 0) {
  if (mask == nullptr) return;
  for (std::size_t i = 0; i < n; ++i) p[i] ^= mask[(from + i) & 3];
}

void Peer::on_ws_message(Conn* c, std::uint8_t opcode, std::uint8_t* p, std::size_t n, const std::uint8_t* mask) {
  switch (opcode) {
    case 0x9: {  // ping: a pong with the same payload
      std::uint8_t m[4];
      if (mask) std::memcpy(m, mask, 4);
      unmask(p, n, mask ? m : nullptr);
      queue_ws(c, 0xA, std::string(reinterpret_cast<char*>(p), n));
      return;
    }
    case 0xA:
      return;
    case 0x8: {
      std::uint8_t m[4];
      if (mask) std::memcpy(m, mask, 4);
      unmask(p, n, mask ? m : nullptr);
      queue_ws(c, 0x8, std::string(reinterpret_cast<char*>(p), std::min<std::size_t>(n, 2)));
      c->close_after_write = true;
      return;
    }
    case 0x1: {
      std::uint8_t m[4];
      if (mask) std::memcpy(m, mask, 4);
      unmask(p, n, mask ? m : nullptr);
      const std::string_view text(reinterpret_cast<char*>(p), n);
      if (c->role == Role::zoza && !c->hello && text.find("\"hello\"") != std::string_view::npos) {
        c->hello = true;
        queue_ws(c, 0x1, "{\"t\":\"welcome\",\"protocol\":1,\"boxName\":\"bench\",\"window\":262144}");
      }
      return;
    }
    case 0x2:
    case 0x0:
      break;
    default:
      c->dead = true;
      return;
  }
  if (c->role == Role::bare) {
    c->received += n;
    total_received_ += n;
    if (c->received >= c->expect && c->expect > 0 && c->push_left == 0) {
      queue_ws(c, 0x1, "done");
      c->expect = 0;
    }
    return;
  }
  // A tunnel frame: only its header (and a small payload) is unmasked, DATA is just counted.
  if (n < 5) {
    c->dead = true;
    return;
  }
  std::uint8_t m[4] = {0, 0, 0, 0};
  if (mask) std::memcpy(m, mask, 4);
  const std::uint8_t type = p[0] ^ m[0];
  if (type != kData) unmask(p, n, mask ? m : nullptr);
  std::uint8_t idb[4];
  for (int i = 0; i < 4; ++i) idb[i] = std::uint8_t((type == kData ? p[1 + i] ^ m[(1 + i) & 3] : p[1 + i]));
  on_frame(c, type, get32(idb), p + 5, n - 5);
}

void Peer::on_frame(Conn* c, std::uint8_t type, std::uint32_t id, const std::uint8_t* payload, std::size_t n) {
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return;
  Stream& s = it->second;
  switch (type) {
    case kData:
      if (s.waits) {
        s.waits = false;
        if (s.open && s.push_left > 0) c->pushing.push_back(id);
      }
      s.received += n;
      total_received_ += n;
      s.owed += n;
      if (s.owed >= kGrantBatch && !s.got_end) {
        std::string credit(4, '\0');
        put32(reinterpret_cast<std::uint8_t*>(credit.data()), std::uint32_t(s.owed));
        queue_frame(c, kWindow, id, std::move(credit));
        s.owed = 0;
        // Credit goes ahead of the data already queued (after the piece being written), so the
        // far end's sending never waits behind this end's.
        Piece grant = std::move(c->out.back());
        c->out.pop_back();
        c->out.insert(c->out.begin() + (c->out.empty() || c->out.front().done == 0 ? 0 : 1), std::move(grant));
      }
      break;
    case kWindow:
      if (n == 4) {
        const bool was_dry = s.credit < 6;
        s.credit += get32(payload);
        if (was_dry && s.push_left > 0 && s.open && !s.waits) c->pushing.push_back(id);
      }
      break;
    case kOpenOk:
      s.open = true;
      if (s.push_left > 0 && !s.waits) c->pushing.push_back(id);
      if (s.held && job_.kind == Job::Kind::idle && job_.waiting > 0) --job_.waiting;
      break;
    case kOpenFail:
    case kReset:
      s.failed = true;
      s.got_end = true;
      std::fprintf(stderr, "box_peer: stream %u %s: %.*s\n", id, type == kReset ? "reset" : "refused",
                   int(n > 1 ? n - 1 : 0), reinterpret_cast<const char*>(payload) + (n > 0 ? 1 : 0));
      break;
    case kEnd:
      s.got_end = true;
      break;
    default:
      break;
  }
}

void Peer::queue_ws(Conn* c, std::uint8_t opcode, std::string payload) {
  Piece piece;
  piece.owned = std::move(payload);
  piece.head_len = ws_head(piece.head, opcode, piece.owned.size());
  piece.body_len = std::uint32_t(piece.owned.size());
  c->out_bytes += piece.size();
  c->out.push_back(std::move(piece));
}

void Peer::queue_frame(Conn* c, std::uint8_t type, std::uint32_t id, std::string payload) {
  Piece piece;
  piece.owned = std::move(payload);
  piece.head_len = ws_head(piece.head, 0x2, 5 + piece.owned.size());
  piece.head[piece.head_len] = type;
  put32(piece.head + piece.head_len + 1, id);
  piece.head_len = std::uint8_t(piece.head_len + 5);
  piece.body_len = std::uint32_t(piece.owned.size());
  c->out_bytes += piece.size();
  c->out.push_back(std::move(piece));
}

// Tops the socket's output up from whatever has bytes and credit to send.
void Peer::fill(Conn* c) {
  auto data_piece = [&](std::uint8_t opcode, std::uint64_t offset, std::uint32_t len, bool framed, std::uint32_t id,
                        const std::uint8_t* extra = nullptr, std::uint8_t extra_len = 0) {
    Piece piece;
    piece.head_len = ws_head(piece.head, opcode, len + (framed ? 5 : 0) + extra_len);
    if (framed) {
      piece.head[piece.head_len] = kData;
      put32(piece.head + piece.head_len + 1, id);
      piece.head_len = std::uint8_t(piece.head_len + 5);
    }
    if (extra_len > 0) {
      std::memcpy(piece.head + piece.head_len, extra, extra_len);
      piece.head_len = std::uint8_t(piece.head_len + extra_len);
    }
    piece.body = pattern() + offset % kPatternBytes;
    piece.body_len = len;
    c->out_bytes += piece.size();
    c->out.push_back(std::move(piece));
    total_sent_ += len;
  };
  switch (c->role) {
    case Role::zoza:
      while (c->out_bytes < kOutLimit && !c->pushing.empty()) {
        if (c->push_next >= c->pushing.size()) c->push_next = 0;
        auto it = c->streams.find(c->pushing[c->push_next]);
        Stream* s = it == c->streams.end() ? nullptr : &it->second;
        if (s == nullptr || s->push_left == 0 || s->credit == 0 || s->failed) {
          c->pushing[c->push_next] = c->pushing.back();
          c->pushing.pop_back();
          continue;
        }
        std::uint8_t message[5];
        std::uint8_t message_len = 0;
        std::uint64_t room = std::min<std::uint64_t>(kMaxData, s->credit);
        std::uint64_t limit = s->push_left;
        if (s->framed > 0) {
          if (s->msg_left == 0) {
            if (room < 5 + 1) {
              c->pushing[c->push_next] = c->pushing.back();
              c->pushing.pop_back();
              continue;
            }
            // A service message header: u32 length (kind and bytes), kind 1 (binary).
            s->msg_left = std::min<std::uint64_t>(s->framed, s->push_left);
            put32(message, std::uint32_t(s->msg_left + 1));
            message[4] = 1;
            message_len = 5;
            room -= 5;
          }
          limit = s->msg_left;
        }
        const auto len = std::uint32_t(std::min(room, limit));
        data_piece(0x2, s->offset, len, true, s->id, message, message_len);
        s->offset += len;
        s->push_left -= len;
        if (s->framed > 0) s->msg_left -= len;
        s->credit -= len + message_len;
        if (s->push_left == 0 && !s->end_queued) {
          if (s->trailer.empty()) {
            queue_frame(c, kEnd, s->id, {});
          } else {
            std::string message(5, '\0');
            put32(reinterpret_cast<std::uint8_t*>(message.data()), std::uint32_t(s->trailer.size() + 1));
            message += s->trailer;
            queue_frame(c, kData, s->id, std::move(message));
          }
          s->end_queued = true;
        }
        ++c->push_next;
      }
      break;
    case Role::bare:
      while (c->out_bytes < kOutLimit && c->push_left > 0) {
        const auto len = std::uint32_t(std::min<std::uint64_t>(kMaxData, c->push_left));
        data_piece(0x2, c->offset, len, false, 0);
        c->offset += len;
        c->push_left -= len;
      }
      if (c->push_left == 0 && c->expect > 0 && c->received >= c->expect) {
        queue_ws(c, 0x1, "done");
        c->expect = 0;
      }
      break;
    case Role::tcp_in:
    case Role::tcp_out:
      while (c->out_bytes < kOutLimit && c->push_left > 0) {
        const auto len = std::uint32_t(std::min<std::uint64_t>(256 * 1024, c->push_left));
        Piece piece;
        piece.body = pattern() + c->offset % kPatternBytes;
        piece.body_len = len;
        c->out_bytes += len;
        c->out.push_back(std::move(piece));
        total_sent_ += len;
        c->offset += len;
        c->push_left -= len;
      }
      break;
    case Role::http:
      break;
  }
}

void Peer::write_some(Conn* c) {
  for (;;) {
    if (c->ssl) {
      if (c->staging_at == c->staging.size()) {
        c->staging.clear();
        c->staging_at = 0;
        while (!c->out.empty() && c->staging.size() < 64 * 1024) {
          Piece& piece = c->out.front();
          c->staging.insert(c->staging.end(), piece.head, piece.head + piece.head_len);
          c->staging.insert(c->staging.end(), piece.body_ptr(), piece.body_ptr() + piece.body_len);
          c->out_bytes -= piece.size();
          c->out.pop_front();
        }
        if (c->staging.empty()) break;
      }
      std::size_t wrote = 0;
      const int r = SSL_write_ex(c->ssl, c->staging.data() + c->staging_at, c->staging.size() - c->staging_at, &wrote);
      if (r != 1) {
        const int e = SSL_get_error(c->ssl, r);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) c->dead = true;
        return;
      }
      c->staging_at += wrote;
    } else {
      if (c->out.empty()) break;
      iovec iov[512];
      int cnt = 0;
      for (auto it = c->out.begin(); it != c->out.end() && cnt < 510; ++it) {
        std::size_t done = it->done;
        if (done < it->head_len) {
          iov[cnt++] = {it->head + done, std::size_t(it->head_len) - done};
          done = 0;
        } else {
          done -= it->head_len;
        }
        if (it->body_len > done) iov[cnt++] = {const_cast<std::uint8_t*>(it->body_ptr()) + done, it->body_len - done};
      }
      const ssize_t n = ::writev(c->fd, iov, cnt);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) c->dead = true;
        return;
      }
      std::size_t left = std::size_t(n);
      while (left > 0) {
        Piece& piece = c->out.front();
        const std::size_t rest = piece.size() - piece.done;
        if (left < rest) {
          piece.done += left;
          c->out_bytes -= left;
          break;
        }
        left -= rest;
        c->out_bytes -= rest;
        c->out.pop_front();
      }
    }
    fill(c);
  }
  if (c->out.empty() && (c->role == Role::tcp_in || c->role == Role::tcp_out) && c->push_left == 0 && !c->shut) {
    // Everything sent: the half-close tells the far end.
    ::shutdown(c->fd, SHUT_WR);
    c->shut = true;
    if (c->role == Role::tcp_in && c->eof) c->dead = true;
  }
  if (c->out.empty() && c->close_after_write) c->dead = true;
}

Conn* Peer::newest_zoza() {
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    if ((*it)->role == Role::zoza && (*it)->hello && !(*it)->dead) return it->get();
  }
  return nullptr;
}

std::string open_json(const std::string& host, int port, const std::string& service) {
  if (!service.empty() && service != "-") return "{\"service\":\"" + service + "\"}";
  return "{\"host\":\"" + host + "\",\"port\":" + std::to_string(port) + "}";
}

void Peer::command(const std::string& line) {
  std::vector<std::string> w;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t sp = line.find(' ', at);
    // The last word of bulk (a request) may hold spaces: everything after the seventh word.
    if (w.size() == 7) {
      w.push_back(line.substr(at));
      break;
    }
    w.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (w.empty()) return;
  job_.started = now_s();
  job_.cpu = cpu_s();
  job_sent_base_ = total_sent_;
  job_received_base_ = total_received_;
  if (w[0] == "hello") {
    job_.kind = Job::Kind::hello;
    return;
  }
  if (w[0] == "cpu") return reply("cpu " + std::to_string(cpu_s()));
  if (w[0] == "tcp_push") {
    tcp_push_ = std::strtoull(w.at(1).c_str(), nullptr, 10);
    return reply("ok " + w[1]);
  }
  if (w[0] == "bare_push") {
    bare_push_ = std::strtoull(w.at(1).c_str(), nullptr, 10);
    return reply("ok " + w[1]);
  }
  if (w[0] == "reset") {
    if (Conn* c = newest_zoza()) {
      for (auto& [id, s] : c->streams) queue_frame(c, kReset, id, "bench done");
      c->streams.clear();
      c->pushing.clear();
      write_some(c);
    }
    return reply("ok 0");
  }
  if (w[0] == "direct") {
    const int k = std::atoi(w.at(1).c_str());
    const std::uint64_t n = std::strtoull(w.at(2).c_str(), nullptr, 10);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(std::atoi(w.at(4).c_str())));
    inet_pton(AF_INET, w.at(3).c_str(), &a.sin_addr);
    job_.kind = Job::Kind::direct;
    job_.expect = n;
    for (int i = 0; i < k; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->role = Role::tcp_out;
      c->push_left = n;
      c->expect = n;
      add_fd(ep_, fd, c.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET);
      conns_.push_back(std::move(c));
    }
    return;
  }
  if (w[0] == "bulk" || w[0] == "idle") {
    Conn* c = newest_zoza();
    if (c == nullptr) return reply("error no zoza connection");
    const bool idle = w[0] == "idle";
    const int k = std::atoi(w.at(1).c_str());
    const std::uint64_t push = idle ? 0 : std::strtoull(w.at(2).c_str(), nullptr, 10);
    const std::uint64_t expect = idle ? 0 : std::strtoull(w.at(3).c_str(), nullptr, 10);
    const std::string host = w.at(idle ? 2 : 4);
    const int port = std::atoi(w.at(idle ? 3 : 5).c_str());
    const std::string service = w.size() > 6 && !idle ? w[6] : "";
    const std::string request = w.size() > 7 ? w[7] : "";
    job_.kind = idle ? Job::Kind::idle : Job::Kind::bulk;
    job_.expect = expect;
    job_.waiting = std::size_t(k);
    for (int i = 0; i < k; ++i) {
      Stream s;
      s.id = next_id_++;
      s.push_left = push;
      s.held = idle;
      s.framed = framed_;
      s.trailer = trailer_;
      s.waits = framed_ > 0;
      if (!s.trailer.empty()) s.credit -= 5 + 5 + s.trailer.size();  // kept for the trailer
      queue_frame(c, kOpen, s.id, open_json(host, port, service));
      if (!request.empty()) {
        // A service request: u32 length, kind 0 (JSON), the text; sent with the first credit.
        std::string message(5, '\0');
        put32(reinterpret_cast<std::uint8_t*>(message.data()), std::uint32_t(request.size() + 1));
        message[4] = 0;
        message += request;
        s.credit -= message.size();
        queue_frame(c, kData, s.id, std::move(message));
      }
      c->streams.emplace(s.id, s);
    }
    framed_ = 0;
    trailer_.clear();
    fill(c);
    write_some(c);
    return;
  }
  if (w[0] == "push_framed") {
    framed_ = std::uint32_t(std::strtoul(w.at(1).c_str(), nullptr, 10));
    trailer_ = w.size() > 2 ? line.substr(line.find(' ', 12) + 1) : "";
    return reply("ok " + w[1]);
  }
  reply("error unknown command");
}

void Peer::check_job() {
  bool done = false;
  switch (job_.kind) {
    case Job::Kind::none:
      return;
    case Job::Kind::hello:
      if (newest_zoza() == nullptr) return;
      job_.kind = Job::Kind::none;
      return reply("ok");
    case Job::Kind::idle:
      done = job_.waiting == 0;
      if (done) {
        job_.kind = Job::Kind::none;
        reply("ok");
      }
      return;
    case Job::Kind::bulk: {
      Conn* c = newest_zoza();
      if (c == nullptr) {
        job_.kind = Job::Kind::none;
        return reply("error the connection dropped");
      }
      done = true;
      bool failed = false;
      for (auto& [id, s] : c->streams) {
        if (s.held) continue;
        failed |= s.failed;
        if (!s.failed && !(s.push_left == 0 && s.got_end && s.received >= job_.expect)) done = false;
      }
      if (!done || !c->out.empty()) return;
      for (auto it = c->streams.begin(); it != c->streams.end();) {
        it = it->second.held ? std::next(it) : c->streams.erase(it);
      }
      if (failed) {
        job_.kind = Job::Kind::none;
        return reply("error a stream failed");
      }
      break;
    }
    case Job::Kind::direct:
      for (auto& c : conns_) {
        if (c->role != Role::tcp_out) continue;
        if (c->eof && c->received < job_.expect) {
          // The far end finished short: say so rather than wait for bytes that can't come.
          for (auto& d : conns_) {
            if (d->role == Role::tcp_out) d->dead = true;
          }
          job_.kind = Job::Kind::none;
          return reply("error a direct connection ended short");
        }
        if (c->received < job_.expect || c->push_left > 0 || !c->out.empty()) return;
      }
      for (auto& c : conns_) {
        if (c->role == Role::tcp_out) c->dead = true;
      }
      break;
  }
  const double seconds = now_s() - job_.started;
  const double cpu = cpu_s() - job_.cpu;
  job_.kind = Job::Kind::none;
  reply("done " + std::to_string(seconds) + " " + std::to_string(cpu) + " " +
        std::to_string(total_sent_ - job_sent_base_) + " " + std::to_string(total_received_ - job_received_base_));
}

void Peer::reply(const std::string& text) {
  std::string line = text + "\n";
  (void)!::write(1, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Peer peer;
  return peer.run(argc, argv);
}
