#pragma once

// The tray's menu in the form the Linux tray icon takes it.

#include <vector>

#include "platform/linux/appindicator_tray.hpp"
#include "shell/desktop.hpp"

namespace marn {

std::vector<IndicatorEntry> indicator_menu(const TrayMenu& menu);

}  // namespace marn
