#include "shell/refresh.hpp"

#include <nlohmann/json.hpp>

namespace marn {

void refresh_ui(App& app) {
  auto state = app.try_app_state();
  if (!state) return;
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
