#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/screen/screen_space.hpp"

namespace marn {

// One encoded screenshot, ready for the box: the bytes, where a copy was kept, and the geometry
// that later coordinates refer to.
struct ScreenshotImage {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> saved;  // the file name in the screens folder
  ScreenSpace space;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool jpeg = false;  // "image/jpeg", else "image/png"

  const char* media_type() const { return jpeg ? "image/jpeg" : "image/png"; }
};

}  // namespace marn
