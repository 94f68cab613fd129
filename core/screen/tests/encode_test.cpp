#include "core/screen/encode.hpp"

#include <gtest/gtest.h>

#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "core/screen/png_writer.hpp"
#include "core/screen/resize.hpp"

namespace marn {
namespace {

RgbaImage random_image(std::uint32_t w, std::uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  // Smooth areas, edges and noise, so every PNG filter gets chosen somewhere.
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      const unsigned kind = (y / 7 + x / 13) % 3;
      for (int c = 0; c < 4; ++c) {
        p[c] = kind == 0 ? static_cast<std::uint8_t>(x * (c + 1) + y)
               : kind == 1 ? static_cast<std::uint8_t>(rng())
                           : static_cast<std::uint8_t>(c * 60);
      }
    }
  }
  return img;
}

// Decodes a PNG with libspng to RGBA 8.
std::vector<std::uint8_t> spng_decode(const std::vector<std::uint8_t>& png, std::uint32_t& w, std::uint32_t& h) {
  spng_ctx* ctx = spng_ctx_new(0);
  EXPECT_EQ(spng_set_png_buffer(ctx, png.data(), png.size()), 0);
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(ihdr.bit_depth, 8);
  w = ihdr.width;
  h = ihdr.height;
  std::size_t size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size), 0);
  std::vector<std::uint8_t> out(size);
  const int rc = spng_decode_image(ctx, out.data(), out.size(), SPNG_FMT_RGBA8, 0);
  EXPECT_EQ(rc, 0) << spng_strerror(rc);
  spng_ctx_free(ctx);
  return out;
}

// The zlib stream of the IDAT chunks, inflated by zlib itself (which checks the Adler-32), and
// every chunk's CRC checked.
std::vector<std::uint8_t> zlib_inflate_idat(const std::vector<std::uint8_t>& png) {
  std::vector<std::uint8_t> stream;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const std::uint32_t len = (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    const std::uint8_t* type = &png[at + 4];
    const std::uint32_t crc = (png[at + 8 + len] << 24) | (png[at + 9 + len] << 16) | (png[at + 10 + len] << 8) |
                              png[at + 11 + len];
    EXPECT_EQ(crc32(0, type, len + 4), crc);
    if (std::memcmp(type, "IDAT", 4) == 0) stream.insert(stream.end(), type + 4, type + 4 + len);
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size());
  std::vector<std::uint8_t> out(64 << 20);
  uLongf out_len = out.size();
  EXPECT_EQ(uncompress(out.data(), &out_len, stream.data(), stream.size()), Z_OK);
  out.resize(out_len);
  return out;
}

TEST(PngWriter, DecodesToTheExactPixels) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::size_t bands;
  };
  const Case cases[] = {
      {"one pixel", 1, 1, 0}, {"one band", 61, 40, 1}, {"eight bands", 333, 201, 8},
      {"more bands than rows allow", 17, 20, 8}, {"a tall strip", 3, 700, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaImage img = random_image(c.w, c.h, c.w * 31 + c.h);
    const auto png = write_png(view_of(img), c.bands);
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(spng_decode(png, w, h), img.pixels);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    // Each row: one filter byte and the row.
    const auto raw = zlib_inflate_idat(png);
    EXPECT_EQ(raw.size(), static_cast<std::size_t>(c.h) * (c.w * 4 + 1));
  }
}

TEST(Encode, SameSizeIsTheCaptureUnchanged) {
  const RgbaImage img = random_image(200, 120, 7);
  auto png = encode_capture(img, PixelRect{0, 0, 200, 120}, 200, 120, false, 80);
  ASSERT_TRUE(png) << png.error().text;
  std::uint32_t w = 0, h = 0;
  EXPECT_EQ(spng_decode(*png, w, h), img.pixels);
}

// The resize done slowly in double precision: the reference the fast one must match.
std::vector<double> reference_resize(const RgbaImage& img, std::uint32_t w, std::uint32_t h) {
  auto weights = [](std::uint32_t src, std::uint32_t dst, std::uint32_t i) {
    const double ratio = static_cast<double>(src) / dst;
    const double support = std::max(1.0, ratio);
    const double centre = (i + 0.5) * ratio;
    std::vector<std::pair<std::uint32_t, double>> out;
    double sum = 0;
    for (std::uint32_t j = 0; j < src; ++j) {
      const double x = std::abs((j + 0.5 - centre) / support);
      if (x < 1) {
        out.emplace_back(j, 1 - x);
        sum += 1 - x;
      }
    }
    for (auto& [j, k] : out) k /= sum;
    return out;
  };
  std::vector<double> mid(static_cast<std::size_t>(img.width) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (auto [j, k] : weights(img.height, h, y)) {
      for (std::size_t i = 0; i < img.width * 4u; ++i) {
        mid[y * img.width * 4u + i] += k * img.pixels[static_cast<std::size_t>(j) * img.width * 4 + i];
      }
    }
  }
  std::vector<double> out(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t x = 0; x < w; ++x) {
    const auto ws = weights(img.width, w, x);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (auto [j, k] : ws) {
        for (int c = 0; c < 4; ++c) out[(static_cast<std::size_t>(y) * w + x) * 4 + c] += k * mid[(y * img.width + j) * 4u + c];
      }
    }
  }
  return out;
}

TEST(Resize, MatchesADoublePrecisionReference) {
  struct Case {
    const char* name;
    std::uint32_t sw, sh, w, h;
  };
  const Case cases[] = {
      {"a Retina display halved", 2880, 1800, 1440, 900},
      {"odd shrink", 641, 479, 333, 201},
      {"enlarge", 40, 30, 97, 61},
      {"one axis only", 300, 10, 300, 7},
      {"to a single pixel", 50, 50, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaImage img = random_image(c.sw, c.sh, c.sw + c.sh);
    const auto fast = resize_triangle(view_of(img), c.w, c.h);
    const auto slow = reference_resize(img, c.w, c.h);
    ASSERT_EQ(fast.size(), slow.size());
    double worst = 0;
    for (std::size_t i = 0; i < fast.size(); ++i) worst = std::max(worst, std::abs(fast[i] - slow[i]));
    EXPECT_LE(worst, 1.0);
  }
}

TEST(Encode, CropsAreClampedToThePicture) {
  RgbaImage img = random_image(2880, 100, 3);
  const auto clamped = clamp_crop(img, PixelRect{2800, 0, 200, 100});
  ASSERT_TRUE(clamped);
  EXPECT_EQ(*clamped, (PixelRect{2800, 0, 80, 100}));
  // The clamped crop is read in place, never past the picture's end (ASan watches).
  auto png = encode_capture(img, PixelRect{2800, 50, 200, 100}, 80, 50, false, 80);
  ASSERT_TRUE(png) << png.error().text;
  std::uint32_t w = 0, h = 0;
  const auto got = spng_decode(*png, w, h);
  ASSERT_EQ(got.size(), 80u * 50 * 4);
  for (std::uint32_t y = 0; y < 50; ++y) {
    ASSERT_EQ(std::memcmp(&got[y * 80 * 4], &img.pixels[((50 + y) * 2880 + 2800) * 4], 80 * 4), 0) << y;
  }
  EXPECT_EQ(encode_capture(img, PixelRect{2880, 0, 10, 10}, 10, 10, false, 80).error().text,
            "nothing to encode: the crop lies outside the picture");
  EXPECT_EQ(encode_capture(img, PixelRect{0, 0, 10, 10}, 0, 5, true, 80).error().text,
            "can't encode an image of 0\u00d75 pixels");
  RgbaImage short_image{10, 10, std::vector<std::uint8_t>(10)};  // fewer bytes than its size says
  EXPECT_FALSE(encode_capture(short_image, PixelRect{0, 0, 10, 10}, 10, 10, false, 80));
}

TEST(Encode, JpegQualityIsClampedAndAlphaDropped) {
  const RgbaImage img = random_image(64, 48, 11);
  auto jpeg = [&](std::uint8_t q) { return encode_image(view_of(img), 64, 48, true, q).value(); };
  EXPECT_EQ(jpeg(0), jpeg(1));
  EXPECT_EQ(jpeg(255), jpeg(100));
  EXPECT_NE(jpeg(1), jpeg(100));

  // A fully transparent pixel keeps its colour: no blending with black or white.
  RgbaImage clear{16, 16, {}};
  for (int i = 0; i < 256; ++i) clear.pixels.insert(clear.pixels.end(), {200, 40, 90, 0});
  const auto bytes = encode_image(view_of(clear), 16, 16, true, 95).value();
  tjhandle tj = tjInitDecompress();
  std::vector<std::uint8_t> rgb(16 * 16 * 3);
  ASSERT_EQ(tjDecompress2(tj, bytes.data(), bytes.size(), rgb.data(), 16, 0, 16, TJPF_RGB, 0), 0);
  tjDestroy(tj);
  EXPECT_NEAR(rgb[0], 200, 4);
  EXPECT_NEAR(rgb[1], 40, 4);
  EXPECT_NEAR(rgb[2], 90, 4);
  // Baseline JFIF: the start-of-frame marker is SOF0.
  const std::uint8_t sof0[] = {0xFF, 0xC0};
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), std::begin(sof0), std::end(sof0)), bytes.end());
}

}  // namespace
}  // namespace marn
