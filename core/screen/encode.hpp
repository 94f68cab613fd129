#pragma once

// The encoding job: a capture cropped to a pixel rectangle, scaled to the output size, and
// written as PNG or JPEG. Pure computation on a large buffer, so it runs on the blocking pool;
// several jobs may run at once, each sharing nothing.

#include <cstdint>
#include <vector>

#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/screen/desktop_backend.hpp"
#include "core/screen/geometry.hpp"
#include "core/screen/image.hpp"

namespace marn {

class BlockingPool;

// Scales `image` to width × height (unchanged when that is its size) and encodes it: JPEG
// (alpha dropped, 4:2:0, baseline, quality clamped to 1..100) or PNG (RGBA, depth 8). A size of
// 0 fails with "can't encode an image of {}×{} pixels". Blocking.
Result<std::vector<std::uint8_t>> encode_image(const RgbaView& image, std::uint32_t width, std::uint32_t height,
                                               bool jpeg, std::uint8_t quality);

// The crop clamped to the capture (x and y to its size, width and height to what remains);
// none when nothing remains.
std::optional<PixelRect> clamp_crop(const RgbaImage& capture, const PixelRect& crop);

// The whole job: crops `capture` (no copy is made), then encode_image. A crop that clamping
// leaves empty fails with "nothing to encode: the crop lies outside the picture". Blocking.
Result<std::vector<std::uint8_t>> encode_capture(const RgbaImage& capture, const PixelRect& crop, std::uint32_t width,
                                                 std::uint32_t height, bool jpeg, std::uint8_t quality);

// encode_capture on the blocking pool, awaited; a job that threw gives its text.
Task<Result<std::vector<std::uint8_t>>> encode_blocking(BlockingPool& pool, RgbaImage capture, PixelRect crop,
                                                        std::uint32_t width, std::uint32_t height, bool jpeg,
                                                        std::uint8_t quality);

}  // namespace marn
