#pragma once

// The tasks that refresh the window and the tray on their own: on every change of the zoza's
// status, on every change of the questions or the running commands (raising the window for the
// first question), and on a steady tick. Each is spawned once by setup, holds the app handle
// (which outlives it) and ends when the watch it waits on closes or the runtime stops. They run
// refresh_ui on the blocking pool, so the runtime thread never waits for the disk or the main
// thread and the keep-alive never stalls behind a refresh.

#include <memory>

#include "core/app/core.hpp"
#include "core/base/async/task.hpp"
#include "core/tunnel/connection.hpp"
#include "shell/app.hpp"

namespace marn {

// Starts the zoza when this computer is linked, then refreshes after every status change. The
// status current after the start counts as seen.
Task<void> status_watcher(App& app, std::shared_ptr<Core> core, ZozaEnv env);

// Refreshes after every change of the questions or the running commands. The first question
// brings window "main" to the front, on top, on the home view; once none is left it stops being
// on top. A window the person hides while questions wait stays hidden.
Task<void> approvals_watcher(App& app, std::shared_ptr<Core> core);

// Refreshes at once and then every ui_refresh (30 s), for what changes without a notification.
Task<void> refresh_ticker(App& app);

// Setup's steps for these: each spawns its task on the runtime.
void spawn_status_watcher(App& app, std::shared_ptr<Core> core, ZozaEnv env);
void spawn_approvals_watcher(App& app, std::shared_ptr<Core> core);
void spawn_refresh_ticker(App& app);

}  // namespace marn
