#include "core/app/pairing.hpp"

#include <algorithm>
#include <memory>

#include "core/app/control_plane_task.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/deadline.hpp"
#include "core/base/async/sleep.hpp"
#include "core/base/clock.hpp"

namespace marn {

Task<Result<PairingStarted>> start_pairing_flow(std::shared_ptr<Core> core, BlockingPool& pool) {
  const std::string base = control_plane_base(core->read_file([](const ZozaFile& f) { return f.control_plane; }));
  const Durations& limits = core->environment.durations;
  auto client = api_client(base, core->environment.control_plane_ca_file, limits.http_request);
  if (!client) co_return std::move(client).error();
  PairRequest request{core->device_name, core->os, core->app_version};
  auto started = co_await start_pairing(pool, *client, request);
  if (!started) co_return std::move(started).error();
  PairingStarted out{std::move(*client), base, std::move(*started), limits.pairing_second};
  co_return out;
}

Task<Result<PollLinked>> poll_pairing_task(BlockingPool& pool, const PairingStarted& started, StopSignal stop) {
  const std::chrono::milliseconds second = started.second;
  // The control plane's numbers are capped at a year, so no product overflows.
  const auto seconds = [second](std::uint64_t n) { return second * static_cast<std::int64_t>(std::min<std::uint64_t>(n, 366ull * 86400)); };
  std::chrono::milliseconds interval = seconds(std::max<std::uint64_t>(started.start.interval, 5));
  const Deadline expires = deadline(seconds(started.start.expires_in));
  for (;;) {
    const bool waited = co_await sleep_for(interval, stop);
    if (!waited) co_return Error("stopped before the code was approved");
    if (expires.passed()) co_return poll_end_error(PollOutcome::Kind::expired);
    auto polled = co_await poll_pairing(pool, started.client, started.start.device_code);
    if (!polled) continue;  // one failed poll is no verdict; the next one follows
    switch (polled->kind) {
      case PollOutcome::Kind::pending:
        continue;
      case PollOutcome::Kind::slow_down:
        interval += second * 5;
        continue;
      case PollOutcome::Kind::denied:
      case PollOutcome::Kind::expired:
        co_return poll_end_error(polled->kind);
      case PollOutcome::Kind::linked:
        break;
    }
    co_return polled->linked;
  }
}

Result<void> link_computer(Core& core, const std::string& base, const PollLinked& linked) {
  if (auto stored = core.credentials->store(linked.credential); !stored) return stored;
  std::string api_base = base;
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  Pairing pairing{linked.device_id, linked.box_name, linked.endpoint, api_base, core.environment.clock->now_ms(),
                  core.device_name};
  const std::optional<Pairing> earlier = core.read_file([](const ZozaFile& f) { return f.pairing; });
  // The settings first, ordered against other changes, then the pairing: a crash between the two
  // saves leaves a computer that isn't linked, never one linked with the old switches.
  auto before = std::make_shared<Settings>();
  const SettingsEdit fresh(
      [before](Settings& s) {
        *before = s;
        s.paused_until.reset();
        s.tiers = Tiers{.home_internet = true, .browser = false, .commands = false, .screen = false};
      },
      [before](Settings& s) {
        s.paused_until = before->paused_until;
        s.tiers = before->tiers;
        return true;
      });
  auto changed = core.services->change_settings(fresh);
  Result<void> saved = std::move(changed.saved);
  if (saved) {
    saved = core.change_file([&](ZozaFile& f) { f.pairing = pairing; });
    // The settings go back as they were; the store keeps that in memory whatever its save gives.
    if (!saved) {
      (void)core.services->change_settings([before](Settings& s) {
        s.paused_until = before->paused_until;
        s.tiers = before->tiers;
      });
    }
  }
  if (!saved) {
    (void)core.credentials->erase();
    (void)core.change_file([&](ZozaFile& f) { f.pairing = earlier; });
    return saved;
  }
  ActivityEvent paired = activity::Paired{linked.box_name};
  record_activity(core.services->activity, std::move(paired));
  return Ok{};
}

Task<Result<void>> complete_pairing(std::shared_ptr<Core> core, BlockingPool& pool, const std::string& base,
                                    PollLinked linked) {
  auto job = [core, base, linked = std::move(linked)] { return link_computer(*core, base, linked); };
  co_return co_await run_blocking(pool, std::move(job));
}

Task<Result<void>> pair_computer(std::shared_ptr<Core> core, BlockingPool& pool, StopSignal stop,
                                 PairingCallbacks callbacks) {
  auto started = co_await start_pairing_flow(core, pool);
  if (!started) co_return std::move(started).error();
  if (callbacks.on_code) callbacks.on_code(started->start);
  auto linked = co_await poll_pairing_task(pool, *started, stop);
  if (!linked) co_return std::move(linked).error();
  const std::string box_name = linked->box_name;
  auto done = co_await complete_pairing(core, pool, started->base, std::move(*linked));
  if (!done) co_return done;
  if (callbacks.on_linked) callbacks.on_linked(box_name);
  co_return Ok{};
}

}  // namespace marn
