#pragma once

// A closable queue for many senders and one or more receivers, bounded or unbounded.
//
// A handle: copies share one queue. A bounded queue holds its senders while it is full; an
// unbounded one never does. `close()` ends it: sends fail with closed at once, receivers drain
// what is left and then see closed. Safe to use from any thread; plain threads use the
// blocking forms, which take a stop signal and/or a deadline like the waits of tasks.
//
//   auto outbox = Queue<Message>::bounded(16);
//   auto sent = co_await outbox.send(std::move(msg), stop);     // waits for room
//   if (!sent) co_return;                                        // closed or stopped
//
//   for (;;) {
//     auto got = co_await next_of(outbox, stop, deadline(50s));
//     if (!got) break;                                           // closed, stopped, timed out
//     write(*got);
//   }
//
//   // From a plain thread:
//   auto job = jobs.recv_blocking(stop, deadline(5s));

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/async/flag.hpp"

namespace marn {

enum class TrySend { sent, full, closed };

namespace detail {

struct PickAccess;

// A deque made only when the first item arrives: std::deque allocates its first block at
// construction, and most queues of idle streams never hold an item.
template <class T>
class LazyDeque {
 public:
  bool empty() const { return !d_ || d_->empty(); }
  std::size_t size() const { return d_ ? d_->size() : 0; }
  T& front() { return d_->front(); }
  void pop_front() { d_->pop_front(); }
  template <class U>
  void push_back(U&& v) {
    if (!d_) d_ = std::make_unique<std::deque<T>>();
    d_->push_back(std::forward<U>(v));
  }

 private:
  std::unique_ptr<std::deque<T>> d_;
};

template <class T>
class QueueState {
 public:
  explicit QueueState(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Moves from `v` only when it is sent.
  template <class U>
  TrySend try_send(U&& v) {
    std::lock_guard lock(m_);
    if (closed_) return TrySend::closed;
    if (items_.size() >= capacity_) return TrySend::full;
    items_.push_back(std::forward<U>(v));
    receivers_.wake_one();
    return TrySend::sent;
  }

  std::optional<Next<T>> try_recv() {
    std::lock_guard lock(m_);
    if (!items_.empty()) {
      Next<T> got = Next<T>::with(std::move(items_.front()));
      items_.pop_front();
      senders_.wake_one();
      return got;
    }
    if (closed_) return Next<T>::make(NextKind::closed);
    return std::nullopt;
  }

  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
    receivers_.wake_all();
    senders_.wake_all();
  }
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

  // The receiving side: ready when there is an item or the queue is closed.
  class RecvSide final : public WaitSource {
   public:
    explicit RecvSide(QueueState& q) : q_(q) {}
    bool arm(const std::shared_ptr<Waiter>& w, int index) override {
      std::lock_guard lock(q_.m_);
      if (!q_.items_.empty() || q_.closed_) return true;
      q_.receivers_.add(w, index);
      return false;
    }
    void disarm(const Waiter* w) override {
      std::lock_guard lock(q_.m_);
      q_.receivers_.remove(w);
    }
    void pass_on() override {
      std::lock_guard lock(q_.m_);
      if (!q_.items_.empty()) q_.receivers_.wake_one();
    }

   private:
    QueueState& q_;
  };

  // The sending side: ready when there is room or the queue is closed.
  class SendSide final : public WaitSource {
   public:
    explicit SendSide(QueueState& q) : q_(q) {}
    bool arm(const std::shared_ptr<Waiter>& w, int index) override {
      std::lock_guard lock(q_.m_);
      if (q_.items_.size() < q_.capacity_ || q_.closed_) return true;
      q_.senders_.add(w, index);
      return false;
    }
    void disarm(const Waiter* w) override {
      std::lock_guard lock(q_.m_);
      q_.senders_.remove(w);
    }
    void pass_on() override {
      std::lock_guard lock(q_.m_);
      if (q_.items_.size() < q_.capacity_) q_.senders_.wake_one();
    }

   private:
    QueueState& q_;
  };

  RecvSide recv_side{*this};
  SendSide send_side{*this};

 private:
  mutable std::mutex m_;
  const std::size_t capacity_;
  LazyDeque<T> items_;
  bool closed_ = false;
  WaiterList receivers_;
  WaiterList senders_;
};

template <class T>
std::optional<Next<Ok>> try_send_step(QueueState<T>& q, T& v) {
  switch (q.try_send(std::move(v))) {
    case TrySend::sent:
      return Next<Ok>::with(Ok{});
    case TrySend::closed:
      return Next<Ok>::make(NextKind::closed);
    case TrySend::full:
      break;
  }
  return std::nullopt;
}

// Both take what is there at once without starting the wait's own coroutine, in the order the
// wait looks (a stop first): most sends find room and most receives of a busy queue an item.
template <class T>
Task<Next<Ok>> queue_send(std::shared_ptr<QueueState<T>> q, T v, WaitLimits limits) {
  if (!limits.stop || !limits.stop->stopped()) {
    if (auto got = try_send_step(*q, v)) co_return std::move(*got);
  }
  co_return co_await wait_loop<Ok>(&q->send_side, std::move(limits), [&] { return try_send_step(*q, v); });
}

template <class T>
Task<Next<T>> queue_recv(std::shared_ptr<QueueState<T>> q, WaitLimits limits) {
  if (!limits.stop || !limits.stop->stopped()) {
    if (auto got = q->try_recv()) co_return std::move(*got);
  }
  co_return co_await wait_loop<T>(&q->recv_side, std::move(limits), [&] { return q->try_recv(); });
}

}  // namespace detail

template <class T>
class Queue {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  static Queue bounded(std::size_t capacity) { return Queue(capacity); }
  static Queue unbounded() { return Queue(kUnbounded); }

  // A capacity of 0 counts as 1.
  explicit Queue(std::size_t capacity = kUnbounded) : q_(std::make_shared<detail::QueueState<T>>(capacity)) {}

  // Never waits. `value` is moved from only when it is sent.
  TrySend try_send(T&& value) const { return q_->try_send(std::move(value)); }
  TrySend try_send(const T& value) const { return q_->try_send(value); }

  // Waits for room. The value is dropped when the send ends otherwise.
  template <class... L>
  Task<Next<Ok>> send(T value, const L&... limits) const {
    return detail::queue_send(q_, std::move(value), make_limits(limits...));
  }

  template <class... L>
  Task<Next<T>> recv(const L&... limits) const {
    return detail::queue_recv(q_, make_limits(limits...));
  }

  // An item when one is there now.
  std::optional<T> try_recv() const {
    auto got = q_->try_recv();
    if (got && got->has_value()) return std::move(**got);
    return std::nullopt;
  }

  // For plain threads: the same as send and recv, blocking the calling thread.
  template <class... L>
  Next<Ok> send_blocking(T value, const L&... limits) const {
    auto& q = *q_;
    return detail::wait_loop_blocking<Ok>(&q.send_side, make_limits(limits...),
                                          [&] { return detail::try_send_step(q, value); });
  }
  template <class... L>
  Next<T> recv_blocking(const L&... limits) const {
    auto& q = *q_;
    return detail::wait_loop_blocking<T>(&q.recv_side, make_limits(limits...), [&] { return q.try_recv(); });
  }

  void close() const { q_->close(); }
  bool closed() const { return q_->closed(); }
  std::size_t size() const { return q_->size(); }
  std::size_t capacity() const { return q_->capacity(); }

 private:
  friend struct detail::PickAccess;
  std::shared_ptr<detail::QueueState<T>> q_;
};

template <class T, class... L>
Task<Next<T>> next_of(const Queue<T>& q, const L&... limits) {
  return q.recv(limits...);
}

}  // namespace marn
