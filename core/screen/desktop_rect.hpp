#pragma once

// A rectangle of the global desktop in logical points. Shared by the backend and own windows.

namespace marn {

// A rectangle of the global desktop in logical points, origin top left: the part of the desktop
// a screenshot shows, or one of the app's own windows.
struct DesktopRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

}  // namespace marn
