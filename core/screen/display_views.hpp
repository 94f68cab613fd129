#pragma once

// The displays as the box sees them, sized as default screenshots. Owned by screen control.

#include <cstdint>
#include <utility>
#include <vector>

#include "core/screen/desktop_backend.hpp"
#include "core/model/views.hpp"

namespace marn {

// The size an image of width × height pixels is scaled to: by the largest factor, at most 1,
// that keeps it within `max_pixels` pixels and `max_long_edge` on its longer side; each side at
// least 1. A side of 0 becomes 1, unscaled.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint64_t max_pixels, std::uint32_t max_long_edge,
                                                 std::uint32_t width, std::uint32_t height);

// The displays as the box sees them, in the same order; width and height are the size of a
// default screenshot of each (its size in points times its scale, rounded half away from zero,
// then fit_size).
std::vector<DisplayView> display_views(const std::vector<DisplayInfo>& displays);

}  // namespace marn
