#pragma once

// A thread that serves one X connection of its own until it is stopped. The stop comes through
// an event descriptor the thread polls beside the connection, so stopping never waits on the
// X server.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>

namespace marn::x11 {

class EventThread {
 public:
  EventThread() = default;
  ~EventThread() {
    stop();
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  // Runs `body(stop_fd)` on the thread; the body returns once stop_fd is readable. False when
  // the descriptor can't be made.
  bool start(std::function<void(int stop_fd)> body) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return false;
    thread_ = std::thread([this, body = std::move(body)] { body(stop_fd_); });
    return true;
  }
  // Wakes the body and waits for it to end. Safe to call twice.
  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }

 private:
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace marn::x11
