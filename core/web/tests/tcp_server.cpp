#include "core/web/tests/tcp_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "tools/devbox/devbox_process.hpp"

namespace marn::testing {

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool send_pattern(int fd, std::uint64_t total, Seen& seen) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::uint64_t at = 0;
  while (at < total) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, total - at));
    const auto bytes = devbox_pattern(at, piece);
    if (!write_all(fd, bytes.data(), bytes.size())) return false;
    at += piece;
    seen.sent = at;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<TcpServer>> TcpServer::start(const std::string& address, std::uint16_t port,
                                                    Handler handler) {
  std::unique_ptr<TcpServer> s(new TcpServer());
  s->handler_ = std::move(handler);
  const bool v6 = address.find(':') != std::string::npos;
  s->listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return errno_error("creating a socket", errno);
  const int one = 1;
  ::setsockopt(s->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return Error("bad address " + address);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return Error("bad address " + address);
    len = sizeof *a;
  }
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return errno_error(fmt::format("binding {}:{}", address, port), errno);
  }
  if (::listen(s->listen_fd_, 128) != 0) return errno_error("listening", errno);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  s->port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  if (::pipe2(s->wake_fd_, O_CLOEXEC) != 0) return errno_error("creating a pipe", errno);
  s->acceptor_ = std::thread([raw = s.get()] { raw->accept_loop(); });
  return s;
}

void TcpServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    ++accepted_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      std::lock_guard inner(mu_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
      ::close(fd);
    });
  }
}

TcpServer::~TcpServer() {
  if (wake_fd_[1] >= 0) {
    const char c = 'x';
    (void)!::write(wake_fd_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
  }
}

int TcpServer::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void SeenLog::add(Seen seen) {
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(seen));
  cv_.notify_all();
}

std::vector<Seen> SeenLog::wait_done(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return seen_.size() >= count; });
  return seen_;
}

std::vector<Seen> SeenLog::done() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void read_to_end(int fd, Seen& seen) {
  Sha256 sha;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      seen.failed = true;
      break;
    }
    if (n == 0) {
      seen.eof = true;
      break;
    }
    sha.update(buf.data(), static_cast<std::size_t>(n));
    if (seen.first_bytes.size() < 256) {
      seen.first_bytes.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 256 - seen.first_bytes.size()));
    }
    seen.received += static_cast<std::uint64_t>(n);
  }
  seen.sha256 = sha.hex();
}

TcpServer::Handler exchange_pattern(std::uint64_t send, std::shared_ptr<SeenLog> log) {
  return [send, log](int fd) {
    Seen seen;
    Seen sent;
    std::thread writer([&] {
      if (!send_pattern(fd, send, sent)) sent.failed = true;
      ::shutdown(fd, SHUT_WR);
    });
    read_to_end(fd, seen);
    writer.join();
    seen.sent = sent.sent;
    seen.failed = seen.failed || sent.failed;
    log->add(std::move(seen));
  };
}

TcpServer::Handler answer_after_end(std::shared_ptr<SeenLog> log) {
  return [log](int fd) {
    Seen seen;
    read_to_end(fd, seen);
    const std::string answer = fmt::format("got {} bytes", seen.received);
    if (write_all(fd, answer.data(), answer.size())) seen.sent = answer.size();
    log->add(std::move(seen));
  };
}

TcpServer::Handler greet_and_half_close(std::string greeting, std::shared_ptr<SeenLog> log) {
  return [greeting, log](int fd) {
    Seen seen;
    if (write_all(fd, greeting.data(), greeting.size())) seen.sent = greeting.size();
    ::shutdown(fd, SHUT_WR);
    read_to_end(fd, seen);
    log->add(std::move(seen));
  };
}

TcpServer::Handler http_answer(std::string body, std::shared_ptr<SeenLog> log) {
  return [body, log](int fd) {
    Seen seen;
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(fd, &c, 1, 0);
      if (n <= 0) break;
      head += c;
    }
    seen.received = head.size();
    seen.first_bytes = head.substr(0, 256);
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    if (write_all(fd, answer.data(), answer.size())) seen.sent = answer.size();
    log->add(std::move(seen));
  };
}

TcpServer::Handler reset_after(std::uint64_t before, std::shared_ptr<SeenLog> log) {
  return [before, log](int fd) {
    Seen seen;
    std::vector<char> buf(64 * 1024);
    while (seen.received < before) {
      const ssize_t n = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), before - seen.received), 0);
      if (n <= 0) break;
      seen.received += static_cast<std::uint64_t>(n);
    }
    // A zero linger time makes close send RST instead of FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    log->add(std::move(seen));
  };
}

TcpServer::Handler sink(std::shared_ptr<SeenLog> log) {
  return [log](int fd) {
    Seen seen;
    read_to_end(fd, seen);
    log->add(std::move(seen));
  };
}

}  // namespace marn::testing
