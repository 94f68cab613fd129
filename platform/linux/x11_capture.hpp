#pragma once

// Pictures of one display: through MIT-SHM into a shared segment kept between captures, or
// through GetImage when the server has no SHM (a display on another host).

#include <cstdint>
#include <mutex>

#include "core/base/error.hpp"
#include "core/screen/desktop_backend.hpp"
#include "platform/linux/x11_connection.hpp"

namespace marn::x11 {

// Shared by every caller of the backend; one capture at a time (the segment is reused).
class Capturer {
 public:
  explicit Capturer(Connection& c);
  ~Capturer();
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // The display the record describes, found again by its origin, as RGBA with alpha 255; or
  // "the displays changed; take a new screenshot", or "couldn't capture the screen: {}".
  Result<RgbaImage> capture(const DisplayInfo& display);
  // A rectangle of the root window in screen pixels.
  Result<RgbaImage> capture_rect(std::int16_t x, std::int16_t y, std::uint16_t width,
                                 std::uint16_t height);

  bool uses_shm() const { return shm_usable_; }

 private:
  struct PixelLayout {
    int red_shift, green_shift, blue_shift;
  };
  Result<PixelLayout> pixel_layout() const;
  bool ensure_segment(std::size_t bytes);
  void drop_segment();
  Result<void> read_shm(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h);
  Result<RgbaImage> read_get_image(std::int16_t x, std::int16_t y, std::uint16_t w,
                                   std::uint16_t h, const PixelLayout& layout);

  Connection& c_;
  std::mutex mutex_;
  bool shm_usable_ = false;
  std::uint32_t segment_ = 0;  // the server's id of our segment, 0 when none is attached
  int segment_fd_ = -1;
  std::uint8_t* mapped_ = nullptr;
  std::size_t mapped_bytes_ = 0;
};

}  // namespace marn::x11
