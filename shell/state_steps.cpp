#include "shell/state_steps.hpp"

#include "core/app/settings_ops.hpp"
#include "shell/tray.hpp"

namespace marn {

std::shared_ptr<UpdateState> make_update_state() { return std::make_shared<UpdateState>(); }

void show_screen_view_if_permissions_reset(App& app, Core& core) {
  if (!core.services->settings_snapshot().tiers.screen) return;
  auto permissions = screen_permissions(core);
  if (permissions && permissions->reset_by_update) show_main_view(app, "screen");
}

}  // namespace marn
