#pragma once

// The tray icon's menu and title, drawn from a snapshot.

#include "shell/app.hpp"
#include "shell/state_view.hpp"

namespace marn {

// Any thread: builds the menu from `view` and hands it with the title "Vantrel Marn: {status}"
// to the main thread. A menu that can't be built leaves the old one; failures are dropped.
void update_tray(App& app, const StateView& view);

}  // namespace marn
