#include "platform/linux/x11_capture.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "platform/linux/x11_displays.hpp"

namespace marn::x11 {

namespace {

Error capture_error(std::string inner) {
  return Error(fmt::format("couldn't capture the screen: {}", inner));
}

std::int32_t origin(double v) {
  if (!(v == v)) return 0;  // NaN
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

const xcb_visualtype_t* root_visual(const xcb_screen_t* screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) return v.data;
    }
  }
  return nullptr;
}

// Turns 32-bit pixels of the server's layout into RGBA with alpha 255.
void convert(const std::uint8_t* in, std::size_t pixels, std::uint8_t* out, int rs, int gs, int bs) {
  if (rs == 16 && gs == 8 && bs == 0) {
    // The usual little-endian BGRX: one shuffle a pixel, which the compiler vectorises.
    for (std::size_t i = 0; i < pixels; ++i) {
      std::uint32_t v;
      std::memcpy(&v, in + 4 * i, 4);
      std::uint32_t o = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16) | 0xFF000000u;
      std::memcpy(out + 4 * i, &o, 4);
    }
    return;
  }
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint32_t v;
    std::memcpy(&v, in + 4 * i, 4);
    out[4 * i] = static_cast<std::uint8_t>(v >> rs);
    out[4 * i + 1] = static_cast<std::uint8_t>(v >> gs);
    out[4 * i + 2] = static_cast<std::uint8_t>(v >> bs);
    out[4 * i + 3] = 0xFF;
  }
}

}  // namespace

Capturer::Capturer(Connection& c) : c_(c) {
  // A request of an extension the server lacks would break the whole connection.
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c_.get(), &xcb_shm_id);
  if (shm == nullptr || shm->present == 0) return;
  auto version = wrap(
      xcb_shm_query_version_reply(c_.get(), xcb_shm_query_version(c_.get()), nullptr));
  // Attaching a descriptor needs SHM 1.2.
  shm_usable_ = version && (version->major_version > 1 ||
                            (version->major_version == 1 && version->minor_version >= 2));
}

Capturer::~Capturer() { drop_segment(); }

void Capturer::drop_segment() {
  if (segment_ != 0 && c_.alive()) {
    xcb_shm_detach(c_.get(), segment_);
    xcb_flush(c_.get());
  }
  segment_ = 0;
  if (mapped_ != nullptr) munmap(mapped_, mapped_bytes_);
  mapped_ = nullptr;
  mapped_bytes_ = 0;
  if (segment_fd_ >= 0) close(segment_fd_);
  segment_fd_ = -1;
}

bool Capturer::ensure_segment(std::size_t bytes) {
  if (segment_ != 0 && mapped_bytes_ >= bytes) return true;
  drop_segment();
  int fd = memfd_create("vantrel-marn-capture", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return false;
  }
  // XCB closes the descriptor it sends, so it gets a duplicate of ours.
  int sent = dup(fd);
  if (sent < 0) {
    munmap(p, bytes);
    close(fd);
    return false;
  }
  std::uint32_t seg = xcb_generate_id(c_.get());
  xcb_generic_error_t* err =
      xcb_request_check(c_.get(), xcb_shm_attach_fd_checked(c_.get(), seg, sent, 0));
  if (err != nullptr) {
    std::free(err);
    munmap(p, bytes);
    close(fd);
    return false;
  }
  segment_ = seg;
  segment_fd_ = fd;
  mapped_ = static_cast<std::uint8_t*>(p);
  mapped_bytes_ = bytes;
  return true;
}

Result<Capturer::PixelLayout> Capturer::pixel_layout() const {
  const xcb_screen_t* screen = c_.screen();
  const xcb_setup_t* setup = xcb_get_setup(c_.get());
  int bpp = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) bpp = f.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = root_visual(screen);
  auto eight_bits = [](std::uint32_t mask) { return std::popcount(mask) == 8; };
  if (bpp != 32 || visual == nullptr || !eight_bits(visual->red_mask) ||
      !eight_bits(visual->green_mask) || !eight_bits(visual->blue_mask)) {
    return capture_error(fmt::format("the screen's pixel format (depth {}, {} bits a pixel) isn't supported",
                                     screen->root_depth, bpp));
  }
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
    return capture_error("the screen's byte order isn't supported");
  }
  return PixelLayout{std::countr_zero(visual->red_mask), std::countr_zero(visual->green_mask),
                     std::countr_zero(visual->blue_mask)};
}

Result<void> Capturer::read_shm(std::int16_t x, std::int16_t y, std::uint16_t w,
                                std::uint16_t h) {
  xcb_generic_error_t* err = nullptr;
  auto reply = wrap(xcb_shm_get_image_reply(
      c_.get(),
      xcb_shm_get_image(c_.get(), c_.root(), x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
      &err));
  if (!reply) return protocol_error("a shared-memory picture", err);
  if (reply->size < std::size_t{w} * h * 4) return capture_error("the picture came back short");
  return Ok{};
}

Result<RgbaImage> Capturer::read_get_image(std::int16_t x, std::int16_t y, std::uint16_t w,
                                           std::uint16_t h, const PixelLayout& layout) {
  RgbaImage image;
  image.width = w;
  image.height = h;
  image.pixels.resize(std::size_t{w} * h * 4);
  // Bands keep each reply well under the server's largest reply.
  const std::uint16_t band = static_cast<std::uint16_t>(std::max(1, (4 << 20) / std::max(1, w * 4)));
  for (std::uint32_t top = 0; top < h; top += band) {
    auto rows = static_cast<std::uint16_t>(std::min<std::uint32_t>(band, h - top));
    xcb_generic_error_t* err = nullptr;
    auto reply = wrap(xcb_get_image_reply(
        c_.get(),
        xcb_get_image(c_.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, c_.root(), x,
                      static_cast<std::int16_t>(y + top), w, rows, ~0u),
        &err));
    if (!reply) return capture_error(protocol_error("a picture of the screen", err).text);
    std::size_t need = std::size_t{w} * rows * 4;
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < need) {
      return capture_error("the picture came back short");
    }
    convert(xcb_get_image_data(reply.get()), std::size_t{w} * rows,
            image.pixels.data() + std::size_t{top} * w * 4, layout.red_shift, layout.green_shift,
            layout.blue_shift);
  }
  return image;
}

Result<RgbaImage> Capturer::capture_rect(std::int16_t x, std::int16_t y, std::uint16_t w,
                                         std::uint16_t h) {
  if (!c_.alive()) return capture_error("the X display closed");
  if (w == 0 || h == 0) return capture_error("the display has no size");
  auto layout = pixel_layout();
  if (!layout.ok()) return std::move(layout).error();
  std::lock_guard lock(mutex_);
  const std::size_t bytes = std::size_t{w} * h * 4;
  if (shm_usable_ && ensure_segment(bytes)) {
    auto got = read_shm(x, y, w, h);
    if (got.ok()) {
      RgbaImage image;
      image.width = w;
      image.height = h;
      image.pixels.resize(bytes);
      convert(mapped_, std::size_t{w} * h, image.pixels.data(), layout->red_shift,
              layout->green_shift, layout->blue_shift);
      return image;
    }
    if (!c_.alive()) return capture_error("the X display closed");
  }
  // The server can't share memory with us (another host, or it refused): copy over the socket.
  shm_usable_ = false;
  drop_segment();
  return read_get_image(x, y, w, h, *layout);
}

Result<RgbaImage> Capturer::capture(const DisplayInfo& display) {
  auto displays = list_displays(c_);
  if (!displays.ok()) return std::move(displays).error();
  const auto& list = *displays;
  const std::int32_t want_x = origin(display.x);
  const std::int32_t want_y = origin(display.y);
  auto same_origin = [&](const DisplayInfo& d) {
    return origin(d.x) == want_x && origin(d.y) == want_y;
  };
  const DisplayInfo* found = nullptr;
  if (display.index < list.size() && same_origin(list[display.index])) found = &list[display.index];
  for (std::size_t i = 0; found == nullptr && i < list.size(); ++i) {
    if (same_origin(list[i])) found = &list[i];
  }
  if (found == nullptr) return Error("the displays changed; take a new screenshot");

  // Clip to the root window: a monitor may reach past it while the screen is being resized.
  const std::int32_t root_w = c_.screen()->width_in_pixels;
  const std::int32_t root_h = c_.screen()->height_in_pixels;
  std::int32_t x0 = std::max(origin(found->x), 0), y0 = std::max(origin(found->y), 0);
  std::int32_t x1 = std::min(origin(found->x + found->width), root_w);
  std::int32_t y1 = std::min(origin(found->y + found->height), root_h);
  if (x1 <= x0 || y1 <= y0) return capture_error("the display lies outside the screen");
  return capture_rect(static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0),
                      static_cast<std::uint16_t>(x1 - x0), static_cast<std::uint16_t>(y1 - y0));
}

}  // namespace marn::x11
