#include "core/base/async/credit.hpp"

#include <limits>

namespace marn::detail {

std::uint64_t CreditState::add(std::uint64_t n) {
  std::lock_guard lock(m_);
  if (closed_) return available_;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  available_ = n > kMax - available_ ? kMax : available_ + n;
  // Takers of different sizes may each fit now: all of them look again.
  waiters_.wake_all();
  return available_;
}

std::uint64_t CreditState::available() const {
  std::lock_guard lock(m_);
  return available_;
}

void CreditState::close() {
  std::lock_guard lock(m_);
  closed_ = true;
  waiters_.wake_all();
}

bool CreditState::closed() const {
  std::lock_guard lock(m_);
  return closed_;
}

std::optional<Next<Ok>> CreditState::try_take(std::uint64_t n) {
  std::lock_guard lock(m_);
  if (closed_) return Next<Ok>::make(NextKind::closed);
  if (available_ < n) return std::nullopt;
  available_ -= n;
  return Next<Ok>::with(Ok{});
}

bool CreditState::arm(const std::shared_ptr<Waiter>& w, int index, std::uint64_t n) {
  std::lock_guard lock(m_);
  if (closed_ || available_ >= n) return true;
  waiters_.add(w, index);
  return false;
}

void CreditState::disarm(const Waiter* w) {
  std::lock_guard lock(m_);
  waiters_.remove(w);
}

namespace {

// One take's view of the credit: ready when `n` fits.
class TakeSource final : public WaitSource {
 public:
  TakeSource(std::shared_ptr<CreditState> state, std::uint64_t n) : state_(std::move(state)), n_(n) {}
  bool arm(const std::shared_ptr<Waiter>& w, int index) override { return state_->arm(w, index, n_); }
  void disarm(const Waiter* w) override { state_->disarm(w); }
  std::optional<Next<Ok>> try_take() { return state_->try_take(n_); }

 private:
  std::shared_ptr<CreditState> state_;
  std::uint64_t n_;
};

}  // namespace

Task<Next<Ok>> take_credit(std::shared_ptr<CreditState> state, std::uint64_t n, WaitLimits limits) {
  if (!limits.stop || !limits.stop->stopped()) {
    if (auto got = state->try_take(n)) co_return std::move(*got);
  }
  TakeSource source(std::move(state), n);
  co_return co_await wait_loop<Ok>(&source, std::move(limits), [&source] { return source.try_take(); });
}

}  // namespace marn::detail
