#pragma once

// A closable counting semaphore for a stream's send credit, counted in 64 bits. The owner of
// the stream adds credit as the peer grants it; the stream's task takes as much as it is about
// to send, and never gives it back. A handle: copies share one count. Safe from any thread.
//
//   Credit window(262144);
//   window.add(1000);                                         // the peer granted 1000 bytes
//   auto got = co_await window.take(piece.size(), stop);      // waits for enough credit
//   if (!got) co_return;                                      // closed or stopped
//   send(piece);
//   window.close();                                           // the stream left the table

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/base/async/flag.hpp"

namespace marn {

namespace detail {

class CreditState {
 public:
  explicit CreditState(std::uint64_t initial) : available_(initial) {}

  std::uint64_t add(std::uint64_t n);
  std::uint64_t available() const;
  void close();
  bool closed() const;
  // Closed wins over credit: a closed stream sends nothing more.
  std::optional<Next<Ok>> try_take(std::uint64_t n);

  bool arm(const std::shared_ptr<Waiter>& w, int index, std::uint64_t n);
  void disarm(const Waiter* w);

 private:
  mutable std::mutex m_;
  std::uint64_t available_;
  bool closed_ = false;
  WaiterList waiters_;
};

Task<Next<Ok>> take_credit(std::shared_ptr<CreditState> state, std::uint64_t n, WaitLimits limits);

}  // namespace detail

class Credit {
 public:
  explicit Credit(std::uint64_t initial = 0) : state_(std::make_shared<detail::CreditState>(initial)) {}

  // Adds `n` (saturating) and yields the new total, so the owner can refuse a peer that grants
  // too much. Adding to a closed credit does nothing.
  std::uint64_t add(std::uint64_t n) const { return state_->add(n); }
  std::uint64_t available() const { return state_->available(); }
  // Takes `n` when that much is there now.
  bool try_take(std::uint64_t n) const {
    auto got = state_->try_take(n);
    return got && got->has_value();
  }

  // Waits until `n` is available and takes it; closed when the credit is closed first.
  template <class... L>
  Task<Next<Ok>> take(std::uint64_t n, const L&... limits) const {
    return detail::take_credit(state_, n, make_limits(limits...));
  }

  // Wakes every taker with closed.
  void close() const { state_->close(); }
  bool closed() const { return state_->closed(); }

 private:
  std::shared_ptr<detail::CreditState> state_;
};

}  // namespace marn
