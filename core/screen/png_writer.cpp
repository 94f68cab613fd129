#include "core/screen/png_writer.hpp"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace marn {

namespace {

constexpr std::size_t kMinBandRows = 16;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Appends a chunk: length, type, data, and the CRC of type and data.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data, std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (size != 0) out.insert(out.end(), data, data + size);
  const uLong crc = crc32_z(0, out.data() + type_at, size + 4);
  put_u32(out, static_cast<std::uint32_t>(crc));
}

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  // Selects without branches, so the loop over a row can be vectorised.
  const int b_or_c = pb <= pc ? b : c;
  return static_cast<std::uint8_t>((pa <= pb && pa <= pc) ? a : b_or_c);
}

// The usual heuristic: the smallest sum of the filtered bytes read as signed values.
inline std::uint64_t cost(const std::uint8_t* row, std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(row[i])));
  return sum;
}

// Writes the filter byte and the filtered row of `n` bytes into `out` (n + 1 bytes); `prev` is
// the row above (zeros for the first row). `scratch` holds 5 × n bytes. Each filter is its own
// plain loop over the bytes after the first pixel, so the compiler can vectorise it.
void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::uint8_t* scratch,
                std::uint8_t* out) {
  constexpr std::size_t bpp = 4;
  std::uint8_t* f[5];
  for (int k = 0; k < 5; ++k) f[k] = scratch + k * n;
  std::memcpy(f[0], row, n);
  const std::size_t head = std::min(bpp, n);
  for (std::size_t i = 0; i < head; ++i) {
    f[1][i] = row[i];
    f[2][i] = static_cast<std::uint8_t>(row[i] - prev[i]);
    f[3][i] = static_cast<std::uint8_t>(row[i] - (prev[i] >> 1));
    f[4][i] = static_cast<std::uint8_t>(row[i] - prev[i]);  // Paeth of (0, b, 0) is b
  }
  for (std::size_t i = bpp; i < n; ++i) f[1][i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
  for (std::size_t i = bpp; i < n; ++i) f[2][i] = static_cast<std::uint8_t>(row[i] - prev[i]);
  for (std::size_t i = bpp; i < n; ++i) {
    f[3][i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + prev[i]) >> 1));
  }
  for (std::size_t i = bpp; i < n; ++i) {
    f[4][i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp]));
  }
  int best = 0;
  std::uint64_t best_cost = cost(f[0], n);
  for (int k = 1; k < 5; ++k) {
    const std::uint64_t c = cost(f[k], n);
    if (c < best_cost) {
      best = k;
      best_cost = c;
    }
  }
  out[0] = static_cast<std::uint8_t>(best);
  std::memcpy(out + 1, f[best], n);
}

struct Band {
  std::vector<std::uint8_t> deflated;
  std::uint32_t adler = 1;
  std::size_t raw_size = 0;
};

// Filters rows [y0, y1) and deflates them; the last band closes the stream.
void encode_band(const RgbaView& image, std::size_t y0, std::size_t y1, bool last, Band& band) {
  const std::size_t n = static_cast<std::size_t>(image.width) * 4;
  std::vector<std::uint8_t> raw((n + 1) * (y1 - y0));
  std::vector<std::uint8_t> scratch(5 * n);
  const std::vector<std::uint8_t> zeros(n, 0);
  for (std::size_t y = y0; y < y1; ++y) {
    const std::uint8_t* prev = y == 0 ? zeros.data() : image.row(static_cast<std::uint32_t>(y - 1));
    filter_row(image.row(static_cast<std::uint32_t>(y)), prev, n, scratch.data(), raw.data() + (y - y0) * (n + 1));
  }
  band.raw_size = raw.size();
  band.adler = isal_adler32(1, raw.data(), raw.size());

  isal_zstream stream;
  isal_deflate_stateless_init(&stream);
  std::vector<std::uint8_t> level_buf(ISAL_DEF_LVL1_DEFAULT);
  stream.level = 1;
  stream.level_buf = level_buf.data();
  stream.level_buf_size = static_cast<std::uint32_t>(level_buf.size());
  stream.gzip_flag = IGZIP_DEFLATE;
  stream.flush = last ? NO_FLUSH : FULL_FLUSH;
  stream.end_of_stream = last ? 1 : 0;
  // Stored blocks bound the growth: 5 bytes per 65535, plus the flush marker.
  band.deflated.resize(raw.size() + raw.size() / 1000 + 1024);
  stream.next_in = raw.data();
  stream.avail_in = static_cast<std::uint32_t>(raw.size());
  stream.next_out = band.deflated.data();
  stream.avail_out = static_cast<std::uint32_t>(band.deflated.size());
  const int rc = isal_deflate_stateless(&stream);
  if (rc != COMP_OK) throw std::runtime_error("can't compress the picture (deflate error " + std::to_string(rc) + ")");
  band.deflated.resize(stream.total_out);
}

}  // namespace

std::vector<std::uint8_t> write_png(const RgbaView& image, std::size_t bands) {
  if (bands == 0) bands = default_bands();
  const std::size_t rows = image.height;
  // Bands as in_bands cuts them, so each thread writes its own.
  const std::size_t count = std::clamp<std::size_t>(rows / kMinBandRows, 1, bands);
  std::vector<Band> parts(count);
  in_bands(
      count, 1,
      [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
          encode_band(image, rows * b / count, rows * (b + 1) / count, b + 1 == count, parts[b]);
        }
      },
      count);

  std::vector<std::uint8_t> idat;
  std::size_t total = 6;
  for (const auto& p : parts) total += p.deflated.size();
  idat.reserve(total);
  idat.push_back(0x78);  // deflate, 32 KiB window
  idat.push_back(0x01);  // fastest; the check bits make 0x7801 a multiple of 31
  uLong adler = parts[0].adler;
  for (std::size_t b = 0; b < parts.size(); ++b) {
    idat.insert(idat.end(), parts[b].deflated.begin(), parts[b].deflated.end());
    if (b > 0) adler = adler32_combine(adler, parts[b].adler, static_cast<z_off_t>(parts[b].raw_size));
  }
  put_u32(idat, static_cast<std::uint32_t>(adler));

  std::vector<std::uint8_t> out;
  out.reserve(idat.size() + 128);
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, image.width);
  put_u32(ihdr, image.height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  // Chunks of at most 1 MiB keep every length far below the format's limit.
  constexpr std::size_t kChunk = 1 << 20;
  for (std::size_t at = 0; at < idat.size(); at += kChunk) {
    put_chunk(out, "IDAT", idat.data() + at, std::min(kChunk, idat.size() - at));
  }
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace marn
