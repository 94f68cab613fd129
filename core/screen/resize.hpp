#pragma once

#include <cstdint>
#include <vector>

#include "core/screen/image.hpp"

namespace marn {

// Resamples `source` to exactly width × height with a triangle filter (1 − |x|, widened by the
// scale factor when shrinking), vertical pass first, all four channels alike. The passes run in
// parallel bands of rows. Gives packed RGBA rows. Width and height must not be 0.
std::vector<std::uint8_t> resize_triangle(const RgbaView& source, std::uint32_t width, std::uint32_t height);

}  // namespace marn
