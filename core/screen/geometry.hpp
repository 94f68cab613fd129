#pragma once

// The geometry between desktop points and screenshot pixels, the choice of a display, and the
// short texts that describe screenshots and displays. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"
#include "core/screen/desktop_backend.hpp"
#include "core/screen/desktop_rect.hpp"
#include "core/screen/screen_space.hpp"
#include "core/screen/screenshot.hpp"
#include "core/tunnel/control.hpp"

namespace marn {

// A rectangle of one picture, in its pixels.
struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// A display's bounds in global desktop points.
DesktopRect display_bounds(const DisplayInfo& display);

// The pixels of a W × H picture of `area` that `rect` touches (both in points). Never empty:
// a rectangle beyond the picture keeps its last row or column.
PixelRect rect_to_pixels(const DesktopRect& area, std::uint32_t width, std::uint32_t height, const DesktopRect& rect);

// With an index, the display of that index, else "there's no display {} (there are {})";
// without, the first primary display, else the first. "no displays found" for an empty list.
Result<DisplayInfo> display_by_index(const std::vector<DisplayInfo>& displays, std::optional<std::uint64_t> index);

// The first display whose bounds hold the point (left and top edges in, right and bottom out).
std::optional<DisplayInfo> display_at(const std::vector<DisplayInfo>& displays, double x, double y);

// The intersection of `rect` with `bounds`, none when it has no positive width or height. A NaN
// coordinate of `rect` stands for the bounds' own edge.
std::optional<DesktopRect> intersect_rects(const DesktopRect& bounds, const DesktopRect& rect);
inline std::optional<DesktopRect> clip_rect(const DesktopRect& bounds, const DesktopRect& rect) {
  return intersect_rects(bounds, rect);
}

// A point of the desktop as pixels of the screenshot of `space`; none outside its area.
std::optional<std::pair<std::int64_t, std::int64_t>> points_to_pixels(const ScreenSpace& space, std::int32_t x,
                                                                      std::int32_t y);

// A region [x0, y0, x1, y1] of the screenshot's pixels as desktop points, clamped to the
// screenshot; fails when it isn't ordered or lies outside.
Result<DesktopRect> region_to_points(const ScreenSpace& space, const std::array<double, 4>& region);

// "display 0 1356×847 png (1.2 MB)", or "window 77 …" for a window.
std::string describe_screenshot(const ScreenshotImage& shot);

// "display 1: DELL U2720Q (1568×882 screenshots), main".
std::string display_line(const DisplayView& view);

// [{"index", "name", "width", "height", "primary"}, …]
nlohmann::json displays_json(const std::vector<DisplayView>& views);

}  // namespace marn
