#include "platform/linux/x11_own_events.hpp"

namespace marn::x11 {

void OwnEventLog::prune(Clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().at > kMatchWindow) entries_.pop_front();
}

void OwnEventLog::record(OwnKind kind, std::uint32_t detail, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  prune(at);
  entries_.push_back(Entry{kind, detail, at});
}

bool OwnEventLog::match(OwnKind kind, std::uint32_t detail, Clock::time_point at) {
  std::lock_guard lock(mutex_);
  prune(at);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->kind == kind && it->detail == detail && it->at <= at) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace marn::x11
