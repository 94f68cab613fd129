#pragma once

// One value, sent once, from one sender to one receiver.
//
// Both ends are move-only. Dropping the sender without sending wakes the receiver with closed;
// dropping the receiver sets the sender's `receiver_gone()` flag, so the sending side can stop
// work nobody waits for. Safe to use from any thread; a plain thread waits with
// `recv_blocking`.
//
//   auto [tx, rx] = OneShot<std::string>::make();
//   main_thread.post([tx = std::move(tx)]() mutable { tx.send(pick_folder()); });
//   auto got = co_await rx.recv(stop, deadline(3min));
//   if (got.closed()) ...                                     // the sender went away

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/async/flag.hpp"

namespace marn {

namespace detail {

template <class T>
class OneShotState final : public WaitSource {
 public:
  bool send(T&& v) {
    std::lock_guard lock(m_);
    if (done_) return false;
    done_ = true;
    value_.emplace(std::move(v));
    waiters_.wake_all();
    return !receiver_gone_.is_set();
  }
  void drop_sender() {
    std::lock_guard lock(m_);
    if (done_) return;
    done_ = true;
    waiters_.wake_all();
  }
  void drop_receiver() { receiver_gone_.set(); }
  const Flag& receiver_gone() const { return receiver_gone_; }

  std::optional<Next<T>> try_recv() {
    std::lock_guard lock(m_);
    if (!done_) return std::nullopt;
    if (!value_) return Next<T>::make(NextKind::closed);
    Next<T> got = Next<T>::with(std::move(*value_));
    value_.reset();
    return got;
  }

  bool arm(const std::shared_ptr<Waiter>& w, int index) override {
    std::lock_guard lock(m_);
    if (done_) return true;
    waiters_.add(w, index);
    return false;
  }
  void disarm(const Waiter* w) override {
    std::lock_guard lock(m_);
    waiters_.remove(w);
  }

 private:
  std::mutex m_;
  bool done_ = false;  // sent, or the sender is gone
  std::optional<T> value_;
  WaiterList waiters_;
  Flag receiver_gone_;
};

template <class T>
Task<Next<T>> oneshot_recv(std::shared_ptr<OneShotState<T>> s, WaitLimits limits) {
  co_return co_await wait_loop<T>(s.get(), std::move(limits), [&] { return s->try_recv(); });
}

}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // False when the value was already sent or the receiver is gone (the value is then dropped).
  bool send(T value) {
    if (!s_) return false;
    return s_->send(std::move(value));
  }
  // Set when the receiver was dropped: nobody waits for the value any more.
  const Flag& receiver_gone() const { return s_->receiver_gone(); }

 private:
  void release() {
    if (s_) s_->drop_sender();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // The value, or closed when the sender went away without sending (or it was taken before).
  template <class... L>
  Task<Next<T>> recv(const L&... limits) {
    return detail::oneshot_recv(s_, make_limits(limits...));
  }
  template <class... L>
  Next<T> recv_blocking(const L&... limits) {
    auto& s = *s_;
    return detail::wait_loop_blocking<T>(&s, make_limits(limits...), [&] { return s.try_recv(); });
  }
  std::optional<T> try_recv() {
    auto got = s_->try_recv();
    if (got && got->has_value()) return std::move(**got);
    return std::nullopt;
  }

 private:
  void release() {
    if (s_) s_->drop_receiver();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
struct OneShot {
  using Sender = OneShotSender<T>;
  using Receiver = OneShotReceiver<T>;

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<detail::OneShotState<T>>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace marn
