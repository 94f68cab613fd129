#include "core/screen/display_views.hpp"

#include <algorithm>
#include <cmath>

namespace marn {

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint64_t max_pixels, std::uint32_t max_long_edge,
                                                 std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return {std::max(width, 1u), std::max(height, 1u)};
  const double area = static_cast<double>(width) * static_cast<double>(height);
  const double scale = std::min({std::sqrt(static_cast<double>(max_pixels) / area),
                                 static_cast<double>(max_long_edge) / static_cast<double>(std::max(width, height)),
                                 1.0});
  auto side = [scale](std::uint32_t n) {
    const double scaled = std::floor(static_cast<double>(n) * scale);
    return scaled < 1 ? 1u : static_cast<std::uint32_t>(scaled);
  };
  return {side(width), side(height)};
}

std::vector<DisplayView> display_views(const std::vector<DisplayInfo>& displays) {
  constexpr std::uint64_t kDefaultPixels = 1150000;
  constexpr std::uint32_t kDefaultLongEdge = 1568;
  auto pixels = [](double points, float scale) {
    const double px = std::round(points * static_cast<double>(scale));  // halves away from zero
    if (!(px > 0)) return 0u;  // also NaN
    return px >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(px);
  };
  std::vector<DisplayView> out;
  out.reserve(displays.size());
  for (const auto& d : displays) {
    const auto [w, h] = fit_size(kDefaultPixels, kDefaultLongEdge, pixels(d.width, d.scale), pixels(d.height, d.scale));
    out.push_back(DisplayView{d.index, d.name, w, h, d.primary});
  }
  return out;
}

}  // namespace marn
