#pragma once

// Setup's steps for the shell's state: the update state, the watchers, the permissions check at
// start and the refresh ticker. Each is one call of setup, on the main thread.

#include <memory>

#include "core/app/core.hpp"
#include "core/tunnel/connection.hpp"
#include "shell/app.hpp"
#include "shell/update_state.hpp"

namespace marn {

// Phase "idle", no version or error, the permit free, nothing pending.
std::shared_ptr<UpdateState> make_update_state();

// With screen control on, a permission lost since another version granted it opens the window
// on the screen view, so the person sees why it stopped working.
void show_screen_view_if_permissions_reset(App& app, Core& core);

}  // namespace marn
