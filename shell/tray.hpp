#pragma once

// The tray icon's menu and title, drawn from a snapshot.

#include <string_view>

#include "shell/app.hpp"
#include "shell/state_view.hpp"

namespace marn {

// Any thread: builds the menu and the title "Vantrel Marn: {status line}" from `view` and puts
// them on the tray. A failure is dropped and the tray keeps what it showed.
void update_tray(App& app, const StateView& view);

// Main thread: shows and focuses window "main" and sends "show-view" with `view`; nothing at all
// when there is no window "main".
void show_main_view(App& app, std::string_view view);

}  // namespace marn
