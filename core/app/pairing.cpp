#include "core/app/pairing.hpp"

#include <algorithm>

#include "core/app/control_plane_task.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/deadline.hpp"
#include "core/base/async/sleep.hpp"
#include "core/base/clock.hpp"

namespace marn {

Task<Result<PairingStarted>> start_pairing_flow(std::shared_ptr<Core> core, BlockingPool& pool) {
  const std::string base = control_plane_base(core->read_file([](const ZozaFile& f) { return f.control_plane; }));
  auto client = api_client(base, core->environment.control_plane_ca_file);
  if (!client) co_return std::move(client).error();
  PairRequest request{core->device_name, core->os, core->app_version};
  auto started = co_await start_pairing(pool, *client, request);
  if (!started) co_return std::move(started).error();
  PairingStarted out{std::move(*client), base, std::move(*started)};
  co_return out;
}

Task<Result<PollLinked>> poll_pairing_task(BlockingPool& pool, const PairingStarted& started, StopSignal stop) {
  auto interval = std::chrono::seconds(std::max<std::uint64_t>(started.start.interval, 1));
  const Deadline expires = deadline(std::chrono::seconds(started.start.expires_in));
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
        interval += std::chrono::seconds(5);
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

Task<Result<void>> complete_pairing(std::shared_ptr<Core> core, BlockingPool& pool, const std::string& base,
                                    PollLinked linked) {
  auto store_job = [core, credential = linked.credential] { return core->credentials->store(credential); };
  auto stored = co_await run_blocking(pool, std::move(store_job));
  if (!stored) co_return stored;
  std::string api_base = base;
  while (!api_base.empty() && api_base.back() == '/') api_base.pop_back();
  auto save_job = [core, linked, api_base] {
    return core->change_file([&](ZozaFile& f) {
      f.settings = settings_snapshot(*core->services);
      f.pairing = Pairing{linked.device_id, linked.box_name, linked.endpoint, api_base, now_ms(), core->device_name};
    });
  };
  auto saved = co_await run_blocking(pool, std::move(save_job));
  if (!saved) co_return saved;
  // The log is a file: appended on the pool, like every other entry.
  auto record_job = [log = core->services->activity, box_name = linked.box_name] {
    ActivityEvent paired = activity::Paired{box_name};
    record_activity(log, std::move(paired));
  };
  co_await run_blocking(pool, std::move(record_job));
  co_return Ok{};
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
