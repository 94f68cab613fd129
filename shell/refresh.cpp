#include "shell/refresh.hpp"

#include <nlohmann/json.hpp>

#include "shell/state_view.hpp"
#include "shell/tray.hpp"
#include "shell/update_state.hpp"

namespace marn {

void refresh_ui(App& app) {
  auto state = app.try_app_state();
  if (!state || !state->core || !state->updates) return;
  if (app.runtime.on_runtime_thread()) {
    // A task called it: the snapshot reads the disk, and the keep-alive must not wait for that.
    app.runtime.blocking().post([&app] { refresh_ui(app); });
    return;
  }
  // Each call applies its own snapshot; the tray shows whichever the main thread applied last.
  auto view = state_snapshot(*state->core, *state->updates);
  update_tray(app, view);
  (void)emit_unit(app, "changed");
}

Result<void> emit_unit(App& app, std::string_view event) {
  app.desktop.emit(event, nullptr);
  return Ok{};
}

Result<void> emit_text(App& app, std::string_view event, std::string_view text) {
  app.desktop.emit(event, nlohmann::json(std::string(text)));
  return Ok{};
}

}  // namespace marn
