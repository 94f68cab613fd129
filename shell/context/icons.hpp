#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace marn {

// The pictures made from the logo's artwork when the app is built. Static data, lent.

constexpr std::size_t kWindowIconSide = 32;
constexpr std::size_t kWindowIconBytes = kWindowIconSide * kWindowIconSide * 4;

// The default window icon: 32 × 32 pixels of straight (not premultiplied) RGBA, row by row.
std::span<const std::uint8_t, kWindowIconBytes> default_window_icon_rgba();

// The tray's glyph: a 44 × 44 RGBA PNG, a black figure on a transparent ground.
std::span<const std::uint8_t> tray_glyph_png();

}  // namespace marn
