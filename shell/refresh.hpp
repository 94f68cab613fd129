#pragma once

// The one step every part of the shell takes after a change: the tray's menu and title rebuilt
// from a fresh snapshot, and "changed" sent so the pages ask for the state again.

#include <string_view>

#include "core/base/error.hpp"
#include "shell/app.hpp"

namespace marn {

// Any thread but the core's runtime thread: the snapshot touches the disk and the tray waits for
// the main thread. Does nothing before setup registered the state; every failure is dropped.
void refresh_ui(App& app);

// Any thread: the event to every page, with the payload null or a text.
Result<void> emit_unit(App& app, std::string_view event);
Result<void> emit_text(App& app, std::string_view event, std::string_view text);

}  // namespace marn
