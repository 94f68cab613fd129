#pragma once

// Test support: a small TCP server with blocking sockets, one thread per connection, standing
// for a destination of the home-internet proxy. The behaviours below are what the proxy's tests
// and benchmark need of a destination.
//
//   auto server = TcpServer::start("192.88.99.1", 80, exchange_pattern(1 << 20, results));
//   ...
//   results->wait_done(1, 10s);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/error.hpp"

namespace marn::testing {

class TcpServer {
 public:
  // Runs for each accepted connection on a thread of its own; the socket is closed after it.
  using Handler = std::function<void(int fd)>;

  static Result<std::unique_ptr<TcpServer>> start(const std::string& address, std::uint16_t port, Handler handler);
  // Stops accepting, shuts every open connection down and joins the threads.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const;

 private:
  TcpServer() = default;
  void accept_loop();

  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  Handler handler_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  int accepted_ = 0;
};

// What a destination saw of one connection.
struct Seen {
  std::uint64_t received = 0;
  std::string sha256;        // of everything received
  std::uint64_t sent = 0;
  bool eof = false;          // the peer's side ended cleanly
  bool failed = false;       // a read or write failed
  std::string first_bytes;   // the first 256 bytes received
};

// The connections a handler finished, for the test to wait on.
class SeenLog {
 public:
  void add(Seen seen);
  // Waits until `count` connections finished; all of them so far.
  std::vector<Seen> wait_done(std::size_t count, std::chrono::milliseconds limit);
  std::vector<Seen> done() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// Sends `send` bytes of the devbox pattern, then shuts its write side, while it reads (and
// hashes) everything the peer sends until the peer's END.
TcpServer::Handler exchange_pattern(std::uint64_t send, std::shared_ptr<SeenLog> log);
// Reads until the peer's END, then answers "got {n} bytes" and closes.
TcpServer::Handler answer_after_end(std::shared_ptr<SeenLog> log);
// Sends `greeting`, shuts its write side at once, then reads until the peer's END.
TcpServer::Handler greet_and_half_close(std::string greeting, std::shared_ptr<SeenLog> log);
// Reads one HTTP request head and answers 200 with `body`, then closes.
TcpServer::Handler http_answer(std::string body, std::shared_ptr<SeenLog> log);
// Reads `before` bytes (0: none), then resets the connection (RST).
TcpServer::Handler reset_after(std::uint64_t before, std::shared_ptr<SeenLog> log);
// Reads and throws away everything until the peer's END, hashing it.
TcpServer::Handler sink(std::shared_ptr<SeenLog> log);

// Blocking helpers over a connected socket.
bool write_all(int fd, const void* data, std::size_t size);
// Reads until END or a failure; fills received, sha256, eof and failed.
void read_to_end(int fd, Seen& seen);

}  // namespace marn::testing
