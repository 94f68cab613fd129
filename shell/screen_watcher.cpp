#include "shell/screen_watcher.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/app/settings_ops.hpp"
#include "core/base/async/oneshot.hpp"
#include "core/base/async/watch.hpp"
#include "shell/overlays.hpp"
#include "shell/refresh.hpp"
#include "shell/screen_pill.hpp"

namespace marn {
namespace {

// Runs `job` on the main thread and hands its outcome back without holding the runtime thread.
template <class F>
Task<Result<void>> on_main(App& app, F job) {
  auto [tx, rx] = OneShot<Result<void>>::make();
  const bool posted = app.desktop.post([job = std::move(job), tx = std::move(tx)]() mutable { tx.send(job()); });
  if (!posted) co_return Error("the event loop has ended");
  auto got = co_await rx.recv(app.runtime.stop_signal());
  if (got.stopped()) co_return Error("the app is shutting down");
  if (!got) co_return Error("the event loop has ended");
  co_return std::move(*got);
}

}  // namespace

Task<void> screen_watcher(App& app, std::shared_ptr<ScreenControl> screen) {
  auto changes = screen->screen_changed().subscribe();
  bool overlays_shown = false;
  for (;;) {
    const SessionView view = session_view(*screen);
    const bool running = view.session.has_value();
    if (running != overlays_shown) {
      if (running) {
        Result<void> grabbed = co_await on_main(app, [&app]() -> Result<void> {
          return app.desktop.register_hotkey([&app](KeyState key) { on_stop_hotkey(app, key); });
        });
        if (!grabbed) fmt::print(stderr, "vantrel-marn: couldn't register the stop hotkey: {}\n", grabbed.error().full());
        // Posted after the grab's outcome, and the main thread runs jobs in order, so an end
        // seen later always takes these windows down again.
        (void)app.desktop.post([&app] { show_overlays(app); });
      } else {
        (void)co_await on_main(app, [&app]() -> Result<void> {
          app.desktop.unregister_hotkey();
          return {};
        });
        (void)app.desktop.post([&app] { hide_overlays(app); });
      }
      overlays_shown = running;
    }
    app.desktop.emit("screen", nlohmann::json(screen_payload(view)));
    // The refresh reads the disk and waits for the main thread: never on the runtime thread.
    co_await app.runtime.run_blocking([&app] { refresh_ui(app); });

    auto next = co_await next_of(changes, app.runtime.stop_signal());
    if (!next) co_return;
  }
}

void setup_screen_watcher(App& app) {
  auto state = app.try_app_state();
  if (!state || !state->core || !state->core->services->screen) return;
  app.runtime.spawn(screen_watcher(app, state->core->services->screen), "screen_watcher");
}

void on_stop_hotkey(App& app, KeyState key) {
  if (key != KeyState::pressed) return;
  if (auto state = app.try_app_state()) (void)stop_screen_control(*state->core);
  refresh_ui(app);
}

}  // namespace marn
