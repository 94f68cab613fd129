#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/screen/image.hpp"

namespace marn {

// Encodes RGBA pixels as PNG (colour type 6, depth 8). Each row gets the filter that suits it
// best; the image is cut into bands of rows that are filtered and deflated at the fastest level
// in parallel, each band ending with a full flush so that the bands join into one zlib stream
// whose Adler-32 is combined from theirs. Any PNG decoder reads the result back to the exact
// pixels. Width and height must not be 0. `bands` 0 picks the machine's default.
std::vector<std::uint8_t> write_png(const RgbaView& image, std::size_t bands = 0);

}  // namespace marn
