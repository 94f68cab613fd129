#include "core/tunnel/supervisor.hpp"

#include <algorithm>
#include <random>

#include "core/base/async/deadline.hpp"
#include "core/base/async/next.hpp"
#include "core/model/activity_task.hpp"
#include "core/tunnel/zoza_status.hpp"

namespace marn {

std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const Durations& d) {
  const std::uint32_t doublings = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 6);
  const auto delay = d.backoff_first * (std::int64_t{1} << doublings);
  return std::min(delay, d.backoff_max);
}

std::chrono::milliseconds backoff_jitter(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return std::chrono::milliseconds{0};
  // Clocks can read the same digits on every attempt; many computers that lost their box at the
  // same moment must not come back in step.
  std::random_device source;
  std::uniform_int_distribution<std::int64_t> quarter(0, delay.count() / 4);
  return std::chrono::milliseconds{quarter(source)};
}

namespace {

Task<void> revoke_steps(const std::shared_ptr<ZozaHost>& host, const ForgetHere& forget_here, const ZozaEnv& env) {
  ZozaHost& services = *host;
  ActivityEvent unlinked = activity::Unlinked{"box"};
  co_await record_activity_on(env.blocking, services.activity, std::move(unlinked));
  publish_zoza_status(services, zoza_state::Revoked{});
  try {
    // The box has already forgotten this computer; a local failure changes nothing there.
    auto job = [forget_here] { forget_here(); };
    co_await run_blocking(env.blocking, std::move(job));
  } catch (const BlockingWorkDropped&) {
  }
  co_await services.close_browser();
  publish_zoza_status(services, zoza_state::Revoked{});
}

}  // namespace

Task<void> zoza_task(ZozaConfig config, std::shared_ptr<ZozaHost> services, ForgetHere forget_here,
                     WatchReceiver<ZozaCommand> command, ZozaEnv env) {
  std::uint32_t attempt = 0;
  std::optional<std::string> last_error;
  for (;;) {
    if (command.current() != ZozaCommand::run) {
      publish_zoza_status(*services, zoza_state::Stopped{});
      co_return;
    }
    ++attempt;
    publish_zoza_status(*services, zoza_state::Connecting{attempt, last_error});
    const auto started = SteadyClock::now();

    auto outcome = co_await run_connection(config, services, command, env);
    switch (outcome.kind) {
      case ConnectionOutcome::Kind::failed:
        last_error = outcome.error;
        break;
      case ConnectionOutcome::Kind::replaced:
        last_error = "replaced by a newer connection";
        break;
      case ConnectionOutcome::Kind::revoked:
        co_await revoke_steps(services, forget_here, env);
        co_return;
      case ConnectionOutcome::Kind::stopped:
        publish_zoza_status(*services, zoza_state::Stopped{});
        co_return;
    }

    const Durations& d = services->durations;
    // A connection that held this long starts the count again.
    if (SteadyClock::now() - started >= d.backoff_reset_after) attempt = 1;
    publish_zoza_status(*services, zoza_state::Connecting{attempt, last_error});
    const auto delay = backoff_delay(attempt, d);
    const auto wait = delay + backoff_jitter(delay);
    // A change of the command ends the wait; the top of the loop reads it.
    (void)co_await next_of(command, deadline(wait));
  }
}

}  // namespace marn
