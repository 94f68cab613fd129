#pragma once

// Borrowed views of RGBA pixels, and running work in parallel bands of rows.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/screen/desktop_backend.hpp"

namespace marn {

// Part of an RGBA picture (4 bytes a pixel): `stride` bytes from one row to the next. Borrowed.
struct RgbaView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;

  const std::uint8_t* row(std::uint32_t y) const { return data + static_cast<std::size_t>(y) * stride; }
};

inline RgbaView view_of(const RgbaImage& image) {
  return RgbaView{image.pixels.data(), image.width, image.height, static_cast<std::size_t>(image.width) * 4};
}

// Runs `fn(first, end)` over [0, count) cut into at most `bands` contiguous bands of at least
// `min_band` items, each on a thread of its own (the first on the caller's), and waits for all.
// An exception of a band reaches the caller after every band ended.
void in_bands(std::size_t count, std::size_t min_band, const std::function<void(std::size_t, std::size_t)>& fn,
              std::size_t bands = 0);

// The number of bands work is cut into by default: the machine's threads, at most 8.
std::size_t default_bands();

}  // namespace marn
