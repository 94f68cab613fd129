#include "core/screen/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"

namespace marn {

namespace {

// NaN and negatives give 0, too large gives the top of the range.
std::uint32_t to_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// The pixel span [first, end) that [from, from + size) points of an axis touch.
std::pair<std::uint32_t, std::uint32_t> span_to_pixels(double origin, double extent, std::uint32_t pixels,
                                                       double from, double size) {
  const double scale = static_cast<double>(pixels) / extent;
  std::uint32_t first = to_u32(std::floor((from - origin) * scale));
  first = std::min(first, pixels == 0 ? 0u : pixels - 1);
  std::uint32_t end = to_u32(std::ceil((from + size - origin) * scale));
  end = std::min(end, pixels);
  std::uint32_t length = end > first ? end - first : 0;
  if (length == 0) length = 1;
  return {first, length};
}

bool holds(const DisplayInfo& d, double x, double y) {
  return x >= d.x && x < d.x + d.width && y >= d.y && y < d.y + d.height;
}

}  // namespace

DesktopRect display_bounds(const DisplayInfo& display) {
  return DesktopRect{display.x, display.y, display.width, display.height};
}

PixelRect rect_to_pixels(const DesktopRect& area, std::uint32_t width, std::uint32_t height, const DesktopRect& rect) {
  const auto [x, w] = span_to_pixels(area.x, area.width, width, rect.x, rect.width);
  const auto [y, h] = span_to_pixels(area.y, area.height, height, rect.y, rect.height);
  return PixelRect{x, y, w, h};
}

Result<DisplayInfo> display_by_index(const std::vector<DisplayInfo>& displays, std::optional<std::uint64_t> index) {
  if (displays.empty()) return Error("no displays found");
  if (index) {
    for (const auto& d : displays) {
      if (d.index == *index) return d;
    }
    return Error(fmt::format("there's no display {} (there are {})", *index, displays.size()));
  }
  for (const auto& d : displays) {
    if (d.primary) return d;
  }
  return displays.front();
}

std::optional<DisplayInfo> display_at(const std::vector<DisplayInfo>& displays, double x, double y) {
  for (const auto& d : displays) {
    if (holds(d, x, y)) return d;
  }
  return std::nullopt;
}

std::optional<DesktopRect> intersect_rects(const DesktopRect& bounds, const DesktopRect& rect) {
  // fmax and fmin give the other operand for a NaN, so a NaN of the rect yields the bounds' edge.
  const double left = std::fmax(bounds.x, rect.x);
  const double right = std::fmin(bounds.x + bounds.width, rect.x + rect.width);
  const double top = std::fmax(bounds.y, rect.y);
  const double bottom = std::fmin(bounds.y + bounds.height, rect.y + rect.height);
  if (right > left && bottom > top) return DesktopRect{left, top, right - left, bottom - top};
  return std::nullopt;
}

std::optional<std::pair<std::int64_t, std::int64_t>> points_to_pixels(const ScreenSpace& space, std::int32_t x,
                                                                      std::int32_t y) {
  const auto& a = space.area;
  const double px = x;
  const double py = y;
  if (!(px >= a.x && px < a.x + a.width && py >= a.y && py < a.y + a.height)) return std::nullopt;
  return std::pair{to_i64(std::floor(space.width * (px - a.x) / a.width)),
                   to_i64(std::floor(space.height * (py - a.y) / a.height))};
}

Result<DesktopRect> region_to_points(const ScreenSpace& space, const std::array<double, 4>& region) {
  auto [x0, y0, x1, y1] = region;
  if (!(x0 < x1 && y0 < y1)) return Error("a region is [x0, y0, x1, y1] with x1 > x0 and y1 > y0");
  const double w = space.width;
  const double h = space.height;
  x0 = std::clamp(x0, 0.0, w);
  x1 = std::clamp(x1, 0.0, w);
  y0 = std::clamp(y0, 0.0, h);
  y1 = std::clamp(y1, 0.0, h);
  if (x1 - x0 < 1 || y1 - y0 < 1) return Error("that region is outside the screenshot");
  const auto& a = space.area;
  return DesktopRect{a.x + x0 * a.width / w, a.y + y0 * a.height / h, (x1 - x0) * a.width / w,
                     (y1 - y0) * a.height / h};
}

std::string describe_screenshot(const ScreenshotImage& shot) {
  const std::string what = shot.space.kind == ScreenTargetKind::window ? fmt::format("window {}", shot.space.window)
                                                                        : fmt::format("display {}", shot.space.display);
  return fmt::format("{} {}\u00d7{} {} ({})", what, shot.width, shot.height, shot.jpeg ? "jpg" : "png",
                     format_size(shot.bytes.size()));
}

std::string display_line(const DisplayView& view) {
  return fmt::format("display {}: {} ({}\u00d7{} screenshots){}", view.index, view.name, view.width, view.height,
                     view.primary ? ", main" : "");
}

nlohmann::json displays_json(const std::vector<DisplayView>& views) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& v : views) {
    out.push_back(
        {{"index", v.index}, {"name", v.name}, {"width", v.width}, {"height", v.height}, {"primary", v.primary}});
  }
  return out;
}

}  // namespace marn
