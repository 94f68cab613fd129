#pragma once

// The on-screen windows from the window manager's EWMH lists, the app in front, and the
// pointer.

#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/screen/desktop_backend.hpp"
#include "platform/linux/x11_connection.hpp"

namespace marn::x11 {

// The managed windows that are on screen, front to back, with a non-blank title; minimized
// (hidden), unmapped, dock and desktop windows are left out. Bounds are the window manager's
// frame. `front` marks the active window.
Result<std::vector<WindowInfo>> list_windows(Connection& c);

// The app of the active window, or "can't tell which app is in front".
Result<FrontApp> front_app(Connection& c);

// The pointer on the root window, or "can't read the pointer position".
Result<PointerPosition> pointer_position(Connection& c);

}  // namespace marn::x11
