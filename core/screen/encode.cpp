#include "core/screen/encode.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "core/base/async/blocking.hpp"
#include "core/screen/png_writer.hpp"
#include "core/screen/resize.hpp"

namespace marn {

namespace {

Result<std::vector<std::uint8_t>> write_jpeg(const RgbaView& image, std::uint8_t quality) {
  const int q = std::clamp<int>(quality, 1, 100);
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return Error(tjGetErrorStr2(nullptr));
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.get(), image.data, static_cast<int>(image.width), static_cast<int>(image.stride),
                             static_cast<int>(image.height), TJPF_RGBA, &buf, &size, TJSAMP_420, q, 0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buf, tjFree);
  if (rc != 0) return Error(tjGetErrorStr2(tj.get()));
  return std::vector<std::uint8_t>(buf, buf + size);
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_image(const RgbaView& image, std::uint32_t width, std::uint32_t height,
                                               bool jpeg, std::uint8_t quality) {
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0) {
    return Error(fmt::format("can't encode an image of {}\u00d7{} pixels", width, height));
  }
  std::vector<std::uint8_t> scaled;
  RgbaView source = image;
  if (width != image.width || height != image.height) {
    scaled = resize_triangle(image, width, height);
    source = RgbaView{scaled.data(), width, height, static_cast<std::size_t>(width) * 4};
  }
  if (jpeg) return write_jpeg(source, quality);
  return write_png(source);
}

std::optional<PixelRect> clamp_crop(const RgbaImage& capture, const PixelRect& crop) {
  PixelRect r;
  r.x = std::min(crop.x, capture.width);
  r.y = std::min(crop.y, capture.height);
  r.width = std::min(crop.width, capture.width - r.x);
  r.height = std::min(crop.height, capture.height - r.y);
  if (r.width == 0 || r.height == 0) return std::nullopt;
  return r;
}

Result<std::vector<std::uint8_t>> encode_capture(const RgbaImage& capture, const PixelRect& crop, std::uint32_t width,
                                                 std::uint32_t height, bool jpeg, std::uint8_t quality) {
  const std::size_t stride = static_cast<std::size_t>(capture.width) * 4;
  if (capture.pixels.size() < stride * capture.height) {
    return Error(fmt::format("the capture holds {} bytes, short of {}\u00d7{} pixels", capture.pixels.size(),
                             capture.width, capture.height));
  }
  const auto r = clamp_crop(capture, crop);
  if (!r) return Error("nothing to encode: the crop lies outside the picture");
  const RgbaView view{capture.pixels.data() + static_cast<std::size_t>(r->y) * stride + static_cast<std::size_t>(r->x) * 4,
                      r->width, r->height, stride};
  return encode_image(view, width, height, jpeg, quality);
}

Task<Result<std::vector<std::uint8_t>>> encode_blocking(BlockingPool& pool, RgbaImage capture, PixelRect crop,
                                                        std::uint32_t width, std::uint32_t height, bool jpeg,
                                                        std::uint8_t quality) {
  auto job = [capture = std::move(capture), crop, width, height, jpeg,
              quality]() -> Result<std::vector<std::uint8_t>> {
    try {
      return encode_capture(capture, crop, width, height, jpeg, quality);
    } catch (const std::exception& e) {
      return Error(fmt::format("couldn't encode the screenshot: {}", e.what()));
    }
  };
  try {
    co_return co_await run_blocking(pool, std::move(job));
  } catch (const std::exception& e) {
    co_return Error(fmt::format("couldn't encode the screenshot: {}", e.what()));
  }
}

}  // namespace marn
