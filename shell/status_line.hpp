#pragma once

// The one-line status the tray's title and menu show, from a snapshot.

#include <string>

#include "shell/state_view.hpp"

namespace marn {

std::string status_line(const StateView& view);

}  // namespace marn
