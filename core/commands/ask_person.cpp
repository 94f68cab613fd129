#include "core/commands/ask_person.hpp"

#include "core/base/clock.hpp"

namespace marn {

Task<bool> ask_person(Oversight& oversight, PendingApproval question, StopSignal stop, std::chrono::milliseconds limit,
                      const WallClock& clock) {
  if (!oversight.can_ask()) co_return false;
  auto posted = oversight.post_approval(std::move(question), clock.now_ms());
  const std::uint64_t id = posted.first;
  auto answer_slot = std::move(posted.second);
  auto got = co_await answer_slot.recv(stop, deadline(limit));
  const bool yes = got.has_value() && *got;
  // Usually already gone (the app took it out to answer); after a time-out or a stop it is
  // still listed and must leave the window now.
  oversight.remove_approval(id);
  co_return yes;
}

}  // namespace marn
