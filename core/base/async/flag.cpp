#include "core/base/async/flag.hpp"

#include <algorithm>

namespace marn {

namespace detail {

void FlagState::set() {
  std::vector<std::weak_ptr<FlagState>> children;
  {
    std::lock_guard lock(m_);
    if (set_) return;
    set_ = true;
    waiters_.wake_all();
    children.swap(children_);
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->set();
  }
}

bool FlagState::is_set() const {
  std::lock_guard lock(m_);
  return set_;
}

void FlagState::link(const std::shared_ptr<FlagState>& child) {
  {
    std::lock_guard lock(m_);
    if (!set_) {
      // Children of a long-lived signal come and go (one per stream); forget the dead ones.
      std::erase_if(children_, [](const std::weak_ptr<FlagState>& c) { return c.expired(); });
      children_.push_back(child);
      return;
    }
  }
  child->set();
}

bool FlagState::arm(const std::shared_ptr<Waiter>& w, int index) {
  std::lock_guard lock(m_);
  if (set_) return true;
  waiters_.add(w, index);
  return false;
}

void FlagState::disarm(const Waiter* w) {
  std::lock_guard lock(m_);
  waiters_.remove(w);
}

Task<Next<Ok>> wait_flag(Flag flag, WaitLimits limits) {
  // The frame owns the flag; the lambda only borrows it (g++ 12 mishandles lambdas with owning
  // captures passed by value to a coroutine).
  co_return co_await wait_loop<Ok>(&flag.source(), std::move(limits), [&flag]() -> std::optional<Next<Ok>> {
    if (flag.is_set()) return Next<Ok>::with(Ok{});
    return std::nullopt;
  });
}

}  // namespace detail

Flag::Flag() : state_(std::make_shared<detail::FlagState>()) {}

StopSignal StopSignal::child() const {
  StopSignal c;
  flag_.state_->link(c.flag_.state_);
  return c;
}

Task<void> StopSignal::wait() const {
  Flag flag = flag_;
  while (!flag.is_set()) {
    detail::Sources sources;
    sources.add(&flag.source());
    co_await detail::wait_any(sources, std::nullopt);
  }
}

}  // namespace marn
