#include "shell/pairing_commands.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "core/app/zoza_control.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/runtime.hpp"
#include "shell/commands.hpp"
#include "shell/refresh.hpp"
#include "shell/zoza_env.hpp"

namespace marn {
namespace {

// The one pairing attempt of a core. The attempt lock guards the number and the stop; the
// completion lock is held (on the pool) for a whole completion, so completions never overlap and
// a cancel can wait for one under way.
struct PairingSlot {
  std::mutex attempt_mu;
  std::uint64_t attempt = 0;
  StopSignal stop;
  std::mutex completion_mu;

  bool is_current(const PairingTicket& ticket) {
    std::lock_guard lock(attempt_mu);
    return attempt == ticket.attempt && !ticket.stop.stopped();
  }
};

// A slot per core, found by the core's identity; slots of cores that are gone are dropped.
std::shared_ptr<PairingSlot> slot_of(const std::shared_ptr<Core>& core) {
  static std::mutex mu;
  static std::vector<std::pair<std::weak_ptr<Core>, std::shared_ptr<PairingSlot>>> slots;
  std::lock_guard lock(mu);
  std::erase_if(slots, [](const auto& entry) { return entry.first.expired(); });
  for (const auto& [owner, slot] : slots) {
    if (!owner.owner_before(core) && !core.owner_before(owner)) return slot;
  }
  auto slot = std::make_shared<PairingSlot>();
  slots.emplace_back(core, slot);
  return slot;
}

// Start at login is the desktop's, on its main thread; its error is dropped. Waits for the job
// (at most the main-thread limit) so that "paired" comes after the entry is written.
void enable_autostart_on_main(App& app, const Core& core) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  const bool posted = app.desktop.post([&app, done] {
    (void)app.desktop.enable_autostart();
    done->set_value();
  });
  if (posted) finished.wait_for(core.environment.durations.main_thread_job);
}

// The end of an attempt: its event, then the refresh. Blocks, so it runs on the pool.
void finish_attempt(App& app, const std::optional<Error>& failure) {
  if (failure) {
    (void)emit_text(app, "pair-error", failure->full());
  } else {
    (void)emit_unit(app, "paired");
  }
  refresh_ui(app);
}

}  // namespace

PairingTicket begin_pairing_attempt(const std::shared_ptr<Core>& core, const StopSignal& parent) {
  auto slot = slot_of(core);
  std::lock_guard lock(slot->attempt_mu);
  slot->stop.request_stop();
  slot->stop = parent.child();
  return PairingTicket{++slot->attempt, slot->stop};
}

void cancel_pairing_attempt(const std::shared_ptr<Core>& core) {
  auto slot = slot_of(core);
  {
    std::lock_guard lock(slot->attempt_mu);
    slot->stop.request_stop();
    ++slot->attempt;
  }
  std::lock_guard wait_for_completion(slot->completion_mu);
}

Task<std::optional<Result<void>>> complete_pairing(App& app, std::shared_ptr<Core> core, std::string base,
                                                   PollLinked linked, PairingTicket ticket) {
  auto job = [&app, core, base = std::move(base), linked = std::move(linked),
              ticket]() -> std::optional<Result<void>> {
    auto slot = slot_of(core);
    std::lock_guard one_at_a_time(slot->completion_mu);
    if (!slot->is_current(ticket)) return std::nullopt;
    if (current_pairing(*core)) {
      return Result<void>(Error("this computer is already linked; unlink it first"));
    }
    auto linked_here = link_computer(*core, base, linked);
    if (!linked_here) return linked_here;
    (void)start_zoza(core, shell_zoza_env(app));
    enable_autostart_on_main(app, *core);
    return Result<void>(Ok{});
  };
  co_return co_await app.runtime.run_blocking(std::move(job));
}

Task<void> pairing_poll_task(App& app, std::shared_ptr<Core> core, PairingStarted started, PairingTicket ticket) {
  auto linked = co_await poll_pairing_task(app.runtime.blocking(), started, ticket.stop);
  std::optional<Error> failure;
  if (!linked) {
    if (ticket.stop.stopped()) co_return;  // cancelled: a newer code or an unlink took over
    failure = std::move(linked).error();
  } else {
    auto done = co_await complete_pairing(app, core, started.base, std::move(*linked), ticket);
    if (!done) co_return;
    if (!*done) failure = std::move(*done).error();
  }
  auto finish = [&app, failure] { finish_attempt(app, failure); };
  co_await app.runtime.run_blocking(std::move(finish));
}

Task<Result<Json>> command_start_pairing(App& app, StatePtr state) {
  std::shared_ptr<Core> core = state->core;
  if (current_pairing(*core)) co_return Error("this computer is already linked; unlink it first");
  auto started = co_await start_pairing_flow(core, app.runtime.blocking());
  if (!started) co_return std::move(started).error();
  Json answer = Json::object();
  answer["userCode"] = started->start.user_code;
  answer["verificationUri"] = started->start.verification_uri;
  answer["expiresIn"] = started->start.expires_in;
  PairingTicket ticket = begin_pairing_attempt(core, app.runtime.stop_signal());
  app.runtime.spawn(pairing_poll_task(app, core, std::move(*started), std::move(ticket)), "pairing poll");
  co_return answer;
}

}  // namespace marn
