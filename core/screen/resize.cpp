#include "core/screen/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace marn {

namespace {

// For each output position, the first source position it reads and its normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::size_t> offset;  // into weights
  std::vector<float> weights;
};

Taps taps_for(std::uint32_t source, std::uint32_t target) {
  Taps t;
  t.first.resize(target);
  t.count.resize(target);
  t.offset.resize(target);
  const double ratio = static_cast<double>(source) / static_cast<double>(target);
  const double support = std::max(1.0, ratio);
  std::vector<double> w;
  for (std::uint32_t i = 0; i < target; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::floor(centre - support));
    const auto hi = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t from = std::max<std::int64_t>(lo, 0);
    const std::int64_t to = std::min<std::int64_t>(hi, source);  // exclusive
    w.clear();
    double sum = 0;
    std::int64_t first = -1;
    for (std::int64_t j = from; j < to; ++j) {
      const double x = std::abs((static_cast<double>(j) + 0.5 - centre) / support);
      const double k = x < 1 ? 1 - x : 0;
      if (k <= 0 && first < 0) continue;  // leading zero weights
      if (first < 0) first = j;
      w.push_back(k);
      sum += k;
    }
    while (!w.empty() && w.back() <= 0) w.pop_back();
    if (first < 0 || sum <= 0) {
      // Cannot happen for a support of at least 1, but keep a safe single tap.
      first = std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, source - 1);
      w.assign(1, 1.0);
      sum = 1;
    }
    t.first[i] = static_cast<std::uint32_t>(first);
    t.count[i] = static_cast<std::uint32_t>(w.size());
    t.offset[i] = t.weights.size();
    for (double k : w) t.weights.push_back(static_cast<float>(k / sum));
  }
  return t;
}

inline std::uint8_t to_byte(float v) {
  v = std::round(v);
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

constexpr std::size_t kMinBandRows = 32;

}  // namespace

std::vector<std::uint8_t> resize_triangle(const RgbaView& source, std::uint32_t width, std::uint32_t height) {
  const std::size_t in_row = static_cast<std::size_t>(source.width) * 4;
  // Vertical pass: source width × new height, as floats.
  std::vector<float> mid(in_row * height);
  const Taps vt = taps_for(source.height, height);
  in_bands(height, kMinBandRows, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      float* out = mid.data() + y * in_row;
      std::fill(out, out + in_row, 0.0f);
      const float* w = vt.weights.data() + vt.offset[y];
      for (std::uint32_t k = 0; k < vt.count[y]; ++k) {
        const std::uint8_t* in = source.row(vt.first[y] + k);
        const float wk = w[k];
        for (std::size_t i = 0; i < in_row; ++i) out[i] += wk * static_cast<float>(in[i]);
      }
    }
  });
  // Horizontal pass: new width × new height, rounded to bytes.
  const std::size_t out_row = static_cast<std::size_t>(width) * 4;
  std::vector<std::uint8_t> out(out_row * height);
  const Taps ht = taps_for(source.width, width);
  in_bands(height, kMinBandRows, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* in = mid.data() + y * in_row;
      std::uint8_t* o = out.data() + y * out_row;
      for (std::uint32_t x = 0; x < width; ++x) {
        const float* w = ht.weights.data() + ht.offset[x];
        const float* p = in + static_cast<std::size_t>(ht.first[x]) * 4;
        float r = 0, g = 0, b = 0, a = 0;
        for (std::uint32_t k = 0; k < ht.count[x]; ++k, p += 4) {
          r += w[k] * p[0];
          g += w[k] * p[1];
          b += w[k] * p[2];
          a += w[k] * p[3];
        }
        o[x * 4 + 0] = to_byte(r);
        o[x * 4 + 1] = to_byte(g);
        o[x * 4 + 2] = to_byte(b);
        o[x * 4 + 3] = to_byte(a);
      }
    }
  });
  return out;
}

}  // namespace marn
