// Getting each embedded web UI file (a Brotli decode into a new buffer) beside zlib inflating
// the same file stored at level 9, and a plain copy into a new buffer, measured in one run.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "shell/context/assets.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

volatile std::uint64_t g_sink = 0;

template <class F>
double best_seconds_per_call(int calls, F body) {
  double best = 1e100;
  for (int round = -1; round < 7; ++round) {  // one round warms up first
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) body();
    const double t = std::chrono::duration<double>(Clock::now() - start).count() / calls;
    if (round >= 0) best = std::min(best, t);
  }
  return best;
}

}  // namespace

int main() {
  marn::EmbeddedAssets assets(marn::embedded_asset_table());
  std::printf("%-18s %8s %8s %8s %10s %10s %10s %7s\n", "asset", "bytes", "brotli", "zlib-9", "get us",
              "inflate us", "copy us", "get/zl");
  std::size_t total_raw = 0, total_br = 0, total_zl = 0;
  double total_get = 0, total_inflate = 0;
  for (const marn::AssetEntry& entry : assets.iterate()) {
    const Bytes raw = *assets.get(entry.key);
    Bytes deflated(compressBound(raw.size()));
    uLongf deflated_size = deflated.size();
    if (compress2(deflated.data(), &deflated_size, raw.data(), raw.size(), 9) != Z_OK) return 1;
    deflated.resize(deflated_size);

    const int calls = 2000;
    const double get = best_seconds_per_call(calls, [&] {
      const auto got = assets.get(entry.key);
      g_sink = g_sink + got->size();
    });
    const double inflated = best_seconds_per_call(calls, [&] {
      // Sized to the stored length first, as get does, then grown.
      Bytes out(deflated.size());
      z_stream z{};
      inflateInit(&z);
      z.next_in = const_cast<Bytes::value_type*>(deflated.data());
      z.avail_in = static_cast<uInt>(deflated.size());
      int rc = Z_OK;
      while (rc == Z_OK) {
        if (z.total_out == out.size()) out.resize(out.size() * 2);
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        rc = inflate(&z, Z_NO_FLUSH);
      }
      out.resize(z.total_out);
      inflateEnd(&z);
      g_sink = g_sink + out.size();
    });
    const double copy = best_seconds_per_call(calls, [&] {
      Bytes out(raw.size());
      std::memcpy(out.data(), raw.data(), raw.size());
      g_sink = g_sink + out[0];
    });
    std::printf("%-18.*s %8zu %8zu %8lu %10.2f %10.2f %10.2f %7.2f\n", static_cast<int>(entry.key.size()),
                entry.key.data(), raw.size(), entry.bytes.size(), deflated_size, get * 1e6, inflated * 1e6,
                copy * 1e6, get / inflated);
    total_raw += raw.size();
    total_br += entry.bytes.size();
    total_zl += deflated_size;
    total_get += get;
    total_inflate += inflated;
  }
  std::printf("%-18s %8zu %8zu %8zu %10.2f %10.2f %10s %7.2f\n", "all", total_raw, total_br, total_zl,
              total_get * 1e6, total_inflate * 1e6, "", total_get / total_inflate);
  std::printf("goal: get within 2x of zlib's inflate (get/zl <= 2) and brotli smaller than zlib-9\n");
  return 0;
}
