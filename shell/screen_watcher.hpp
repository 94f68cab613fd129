#pragma once

// Follows screen control for the shell: while a session runs the stop hot key is held and the
// overlays are up; every change is told to the pages ("screen") and ends with a refresh.

#include <memory>

#include "core/base/async/task.hpp"
#include "core/screen/screen_control.hpp"
#include "shell/app.hpp"

namespace marn {

// Runs on the runtime until the screen state's watch closes or the runtime stops. Its first
// look is at once.
Task<void> screen_watcher(App& app, std::shared_ptr<ScreenControl> screen);

// Spawns the watcher for the registered state's screen control; nothing without one.
void setup_screen_watcher(App& app);

// Main thread: the stop hot key went down or up. A press stops screen control ("stopped by
// you", and off when it was on); every call refreshes the UI.
void on_stop_hotkey(App& app, KeyState state);

}  // namespace marn
