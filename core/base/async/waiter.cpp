#include "core/base/async/waiter.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace marn::detail {

namespace asio = boost::asio;

void WaiterList::add(std::shared_ptr<Waiter> w, int index) { entries_.push_back({std::move(w), index}); }

void WaiterList::remove(const Waiter* w) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->waiter.get() == w) {
      entries_.erase(it);
      return;
    }
  }
}

void WaiterList::wake_all() {
  auto entries = std::move(entries_);
  entries_.clear();
  for (auto& e : entries) e.waiter->fire(e.index);
}

void WaiterList::wake_one() {
  while (!entries_.empty()) {
    Entry e = std::move(entries_.front());
    entries_.erase(entries_.begin());
    if (e.waiter->fire(e.index)) return;
  }
}

namespace {

constexpr int kCancelled = -3;
constexpr int kAbandoned = -4;

using Handler = asio::any_completion_handler<void(int)>;

class CoroWaiter;

// Holds every coroutine suspended in a wait of ours on one execution context. When the
// context shuts down it destroys their handlers, as Asio does with its own pending operations,
// so a task left waiting at exit is freed instead of leaked, and no waiter keeps a reference
// into a context that is gone.
class WaitRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<CoroWaiter>& w);
  void remove(const CoroWaiter* w);
  bool shut_down() const {
    std::lock_guard lock(m_);
    return shut_down_;
  }

 private:
  void shutdown() override;

  mutable std::mutex m_;
  std::unordered_map<const CoroWaiter*, std::shared_ptr<CoroWaiter>> waiters_;
  bool shut_down_ = false;
};

asio::execution_context::id WaitRegistry::id;

class CoroWaiter final : public Waiter, public std::enable_shared_from_this<CoroWaiter> {
 public:
  CoroWaiter(const Executor& ex, WaitRegistry& registry)
      : ex_(asio::prefer(ex, asio::execution::outstanding_work.tracked)), registry_(registry) {}

  bool fire(int index) override {
    std::optional<Handler> handler;
    Executor ex;
    asio::cancellation_slot slot;
    {
      std::lock_guard lock(m_);
      if (index_ != -1) return false;
      index_ = index;
      if (!handler_) return true;  // not suspended yet: suspend() sees the index and resumes
      handler.swap(handler_);
      ex = std::move(ex_);
      slot = slot_;
    }
    registry_.remove(this);
    resume(std::move(ex), std::move(*handler), slot, index);
    return true;
  }

  template <class RawHandler>
  void suspend(RawHandler raw) {
    auto slot = asio::get_associated_cancellation_slot(raw);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto w = weak.lock()) w->fire(kCancelled);
      });
    }
    Handler handler(std::move(raw));
    Executor ex;
    int index;
    {
      std::lock_guard lock(m_);
      index = index_;
      if (index == -1) {
        handler_.emplace(std::move(handler));
        slot_ = slot;
      } else {
        ex = std::move(ex_);
      }
    }
    if (index == -1) {
      registry_.add(shared_from_this());
      return;
    }
    resume(std::move(ex), std::move(handler), slot, index);
  }

  // The context is going away: drop the task without resuming it.
  void abandon() {
    std::optional<Handler> handler;
    Executor ex;
    {
      std::lock_guard lock(m_);
      if (index_ == -1) index_ = kAbandoned;
      handler.swap(handler_);
      ex = std::move(ex_);
    }
    // The handler and executor are destroyed here, outside the lock.
  }

 private:
  static void resume(Executor ex, Handler handler, asio::cancellation_slot slot, int index) {
    asio::post(ex, [handler = std::move(handler), slot, index]() mutable {
      // The slot belongs to the task's executor, so it is cleared here, not on the firing thread.
      if (slot.is_connected()) slot.clear();
      std::move(handler)(index);
    });
  }

  std::mutex m_;
  int index_ = -1;
  std::optional<Handler> handler_;
  Executor ex_;
  asio::cancellation_slot slot_;
  WaitRegistry& registry_;
};

void WaitRegistry::add(const std::shared_ptr<CoroWaiter>& w) {
  {
    std::lock_guard lock(m_);
    if (!shut_down_) {
      waiters_.emplace(w.get(), w);
      return;
    }
  }
  w->abandon();
}

void WaitRegistry::remove(const CoroWaiter* w) {
  std::shared_ptr<CoroWaiter> gone;  // released outside the lock
  std::lock_guard lock(m_);
  auto it = waiters_.find(w);
  if (it == waiters_.end()) return;
  gone = std::move(it->second);
  waiters_.erase(it);
}

void WaitRegistry::shutdown() {
  std::unordered_map<const CoroWaiter*, std::shared_ptr<CoroWaiter>> waiters;
  {
    std::lock_guard lock(m_);
    shut_down_ = true;
    waiters.swap(waiters_);
  }
  for (auto& [_, w] : waiters) w->abandon();
}

class ThreadWaiter final : public Waiter {
 public:
  bool fire(int index) override {
    std::lock_guard lock(m_);
    if (index_ != -1) return false;
    index_ = index;
    cv_.notify_one();
    return true;
  }

  int wait(std::optional<SteadyClock::time_point> at) {
    std::unique_lock lock(m_);
    auto fired = [&] { return index_ != -1; };
    if (!at) {
      cv_.wait(lock, fired);
    } else if (!cv_.wait_until(lock, *at, fired)) {
      index_ = kTimedOut;
    }
    return index_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int index_ = -1;
};

// Arms every source; the index of one that is ready now, or -1 with all of them armed.
int arm_all(const Sources& sources, const std::shared_ptr<Waiter>& w) {
  for (int i = 0; i < sources.count; ++i) {
    if (sources.at[i]->arm(w, i)) {
      for (int j = 0; j < i; ++j) sources.at[j]->disarm(w.get());
      return i;
    }
  }
  return -1;
}

void disarm_all(const Sources& sources, const Waiter* w) {
  for (int i = 0; i < sources.count; ++i) sources.at[i]->disarm(w);
}

}  // namespace

Task<int> wait_any(Sources sources, std::optional<SteadyClock::time_point> at) {
  auto ex = co_await asio::this_coro::executor;
  auto& registry = asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context));
  auto w = std::make_shared<CoroWaiter>(ex, registry);
  int ready = arm_all(sources, w);
  if (ready != -1) co_return ready;

  std::optional<asio::steady_timer> timer;
  if (at) {
    timer.emplace(ex, *at);
    timer->async_wait([w](const boost::system::error_code& ec) {
      if (!ec) w->fire(kTimedOut);
    });
  }
  // A local, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
  auto initiation = [w](auto handler) { w->suspend(std::move(handler)); };
  int which = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(initiation, asio::use_awaitable);
  if (timer) timer->cancel();
  disarm_all(sources, w.get());
  if (which == kCancelled) throw boost::system::system_error(asio::error::operation_aborted);
  co_return which;
}

int wait_any_blocking(Sources sources, std::optional<SteadyClock::time_point> at) {
  auto w = std::make_shared<ThreadWaiter>();
  int ready = arm_all(sources, w);
  if (ready != -1) return ready;
  int which = w->wait(at);
  disarm_all(sources, w.get());
  return which;
}

}  // namespace marn::detail
