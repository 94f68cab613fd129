#pragma once

// Displays as RandR monitors, and the reading of a monitor's name from its EDID.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/screen/desktop_backend.hpp"
#include "platform/linux/x11_connection.hpp"

namespace marn::x11 {

// The displays in RandR's monitor order, or "can't list displays: {}". Names: the monitor name
// of the EDID, else the RandR monitor's name, else its output's name, else "Display #{index}".
// The primary display is RandR's primary, else the one holding the point (0, 0). Scale is 1:
// X coordinates are pixels.
Result<std::vector<DisplayInfo>> list_displays(Connection& c);

// The monitor name descriptor (tag 0xFC) of an EDID block, trimmed; none when it has none.
std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid);

}  // namespace marn::x11
