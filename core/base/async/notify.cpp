#include "core/base/async/notify.hpp"

namespace marn::detail {

void NotifyState::notify_one() {
  std::lock_guard lock(m_);
  if (closed_) return;
  permit_ = true;
  waiters_.wake_one();
}

void NotifyState::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  waiters_.wake_all();
}

bool NotifyState::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

std::optional<Next<Ok>> NotifyState::try_take() {
  std::lock_guard lock(m_);
  if (permit_) {
    permit_ = false;
    return Next<Ok>::with(Ok{});
  }
  if (closed_) return Next<Ok>::make(NextKind::closed);
  return std::nullopt;
}

bool NotifyState::arm(const std::shared_ptr<Waiter>& w, int index) {
  std::lock_guard lock(m_);
  if (permit_ || closed_) return true;
  waiters_.add(w, index);
  return false;
}

void NotifyState::disarm(const Waiter* w) {
  std::lock_guard lock(m_);
  waiters_.remove(w);
}

void NotifyState::pass_on() {
  std::lock_guard lock(m_);
  if (permit_) waiters_.wake_one();
}

Task<Next<Ok>> wait_notify(std::shared_ptr<NotifyState> state, WaitLimits limits) {
  co_return co_await wait_loop<Ok>(state.get(), std::move(limits), [&state] { return state->try_take(); });
}

}  // namespace marn::detail
