#pragma once

// Screenshot targets and options, and the mapping between screenshot pixels and the desktop.

#include <cstdint>

#include "core/screen/desktop_rect.hpp"

namespace marn {

// What a screenshot shows: a whole display or one window.
enum class ScreenTargetKind : std::uint8_t { display, window };

// How a screenshot is taken; a later automatic screenshot repeats the same options.
struct ScreenshotOptions {
  ScreenTargetKind target = ScreenTargetKind::display;
  std::uint64_t display = 0;  // the display index, for a display target
  std::uint32_t window = 0;   // the window id, for a window target
  std::uint64_t max_pixels = 1150000;
  std::uint32_t max_long_edge = 1568;
  bool jpeg = false;
  std::uint8_t quality = 80;

  friend bool operator==(const ScreenshotOptions&, const ScreenshotOptions&) = default;
};

// The geometry of a requester's last screenshot: later coordinates are pixels of that image,
// mapped to points through `area`.
struct ScreenSpace {
  ScreenTargetKind kind = ScreenTargetKind::display;
  std::uint32_t window = 0;   // for a window
  std::uint64_t display = 0;  // the display shown (for a window: the one that held it)
  DesktopRect area;           // the captured rectangle (for a window: its part on that display)
  std::uint32_t width = 0;    // pixel size of the image sent
  std::uint32_t height = 0;
  ScreenshotOptions options;

  friend bool operator==(const ScreenSpace&, const ScreenSpace&) = default;
};

}  // namespace marn
