#include "shell/watchers.hpp"

#include <cstdio>

#include "core/app/zoza_control.hpp"
#include "core/base/async/blocking.hpp"
#include "core/base/async/first_of.hpp"
#include "core/base/async/sleep.hpp"
#include "core/base/async/spawn.hpp"
#include "shell/refresh.hpp"

namespace marn {

namespace {

constexpr std::string_view kMain = "main";

// False once the runtime stops or its pool dropped the work: the process is ending.
Task<bool> refresh_on_pool(App& app) {
  auto job = [&app] { refresh_ui(app); };
  auto done = co_await run_blocking_until(app.runtime.blocking(), std::move(job), app.runtime.stop_signal());
  co_return bool(done);
}

// Posted without waiting: the window calls belong to the main thread, and the watcher must not
// stall on it. Every error is dropped.
void raise_main(App& app) {
  app.desktop.post([&app] {
    auto& d = app.desktop;
    if (d.window_exists(kMain)) {
      (void)d.unminimize_window(kMain);
      (void)d.show_window(kMain);
      (void)d.set_keep_above(kMain, true);
      (void)d.focus_window(kMain);
    }
    (void)emit_text(app, "show-view", "home");
  });
}

void lower_main(App& app) {
  app.desktop.post([&app] {
    if (app.desktop.window_exists(kMain)) (void)app.desktop.set_keep_above(kMain, false);
  });
}

}  // namespace

Task<void> status_watcher(App& app, std::shared_ptr<Core> core, ZozaEnv env) {
  std::optional<Result<void>> started;
  if (current_pairing(*core)) {
    auto start = [core, env] { return start_zoza(core, env); };
    auto done = co_await run_blocking_until(app.runtime.blocking(), std::move(start), app.runtime.stop_signal());
    if (!done) co_return;
    started = std::move(*done);
  }
  // Watching before the failure is told, so a change that follows the line is never taken as
  // already seen.
  auto seen = core->services->status.subscribe();
  if (started && !started->ok()) std::fprintf(stderr, "vantrel-marn: %s\n", started->error().full().c_str());
  const auto stop = app.runtime.stop_signal();
  for (;;) {
    auto got = co_await next_of(seen, stop);
    if (!got) co_return;  // closed or stopped
    if (!co_await refresh_on_pool(app)) co_return;
  }
}

namespace {

Task<void> watch_approvals(App& app, std::shared_ptr<Core> core, BumpReceiver approvals, BumpReceiver running) {
  auto& oversight = core->services->oversight;
  const auto stop = app.runtime.stop_signal();
  bool raised = false;
  for (;;) {
    // When both changed, the first is served now and the other on the next pass.
    auto got = co_await first_of(make_limits(stop), approvals, running);
    if (got.stopped() || got.closed()) co_return;
    const auto count = oversight.approval_views().size();
    if (count > 0 && !raised) raise_main(app);
    if (count == 0 && raised) lower_main(app);
    raised = count > 0;
    if (!co_await refresh_on_pool(app)) co_return;
  }
}

}  // namespace

Task<void> approvals_watcher(App& app, std::shared_ptr<Core> core) {
  // Subscribed at the call, not when the task first runs, so a question posted in between is
  // not taken as already seen.
  auto& oversight = core->services->oversight;
  auto approvals = oversight.approvals_changed().subscribe();
  auto running = oversight.running_changed().subscribe();
  return watch_approvals(app, std::move(core), std::move(approvals), std::move(running));
}

Task<void> refresh_ticker(App& app) {
  const auto stop = app.runtime.stop_signal();
  const auto every = app_durations(app).ui_refresh;
  auto next = SteadyClock::now();
  for (;;) {
    if (!co_await refresh_on_pool(app)) co_return;
    // A fixed rate from the start; ticks missed behind a slow refresh are skipped, not bunched.
    next += every;
    if (next < SteadyClock::now()) next = SteadyClock::now() + every;
    if (!co_await sleep_until(deadline_at(next), stop)) co_return;
  }
}

void spawn_status_watcher(App& app, std::shared_ptr<Core> core, ZozaEnv env) {
  app.runtime.spawn(status_watcher(app, std::move(core), std::move(env)), "status_watcher");
}

void spawn_approvals_watcher(App& app, std::shared_ptr<Core> core) {
  app.runtime.spawn(approvals_watcher(app, std::move(core)), "approvals_watcher");
}

void spawn_refresh_ticker(App& app) { app.runtime.spawn(refresh_ticker(app), "refresh_ticker"); }

}  // namespace marn
