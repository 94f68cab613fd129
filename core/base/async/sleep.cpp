#include "core/base/async/sleep.hpp"

namespace marn {

namespace {

Task<bool> sleep_limited(WaitLimits limits) {
  auto got = co_await detail::wait_loop<Ok>(nullptr, std::move(limits), [] { return std::optional<Next<Ok>>(); });
  co_return got.timed_out();
}

}  // namespace

Task<bool> sleep_until(Deadline d, StopSignal stop) { return sleep_limited(make_limits(d, stop)); }
Task<bool> sleep_for(SteadyClock::duration d, StopSignal stop) { return sleep_limited(make_limits(deadline(d), stop)); }
Task<bool> sleep_until(Deadline d) { return sleep_limited(make_limits(d)); }
Task<bool> sleep_for(SteadyClock::duration d) { return sleep_limited(make_limits(deadline(d))); }

}  // namespace marn
