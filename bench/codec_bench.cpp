// DATA frame encode and decode, and message framing over a receive buffer fed in large DATA
// chunks, each against a plain memcpy of the same bytes measured in the same run.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "core/tunnel/frame.hpp"
#include "core/tunnel/message.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Keeps the optimiser from dropping work whose result is otherwise unused.
volatile std::uint64_t g_sink = 0;

template <class F>
double seconds_of(F& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best time of each body over several rounds, the bodies taking turns within each round so
// that a change of clock speed or a busy neighbour hits them alike. One round warms up first.
template <class... F>
std::array<double, sizeof...(F)> best_seconds(int rounds, F&... bodies) {
  std::array<double, sizeof...(F)> best;
  best.fill(1e100);
  for (int r = -1; r < rounds; ++r) {
    const std::array<double, sizeof...(F)> times = {seconds_of(bodies)...};
    if (r < 0) continue;
    for (std::size_t k = 0; k < best.size(); ++k) best[k] = std::min(best[k], times[k]);
  }
  return best;
}

// Bytes at the start of a page. glibc's memcpy slows down many times over when the destination
// lies a few bytes past the source modulo 4096, so the inputs sit at a fixed page offset rather
// than wherever the allocator put them, next to the buffers the codec allocates.
struct AlignedBuffer {
  explicit AlignedBuffer(std::size_t n)
      : data(static_cast<std::uint8_t*>(::operator new(n, std::align_val_t{4096}))), size(n) {
    std::memset(data, 0, n);
  }
  ~AlignedBuffer() { ::operator delete(data, std::align_val_t{4096}); }
  std::span<const std::uint8_t> span() const { return {data, size}; }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  std::uint8_t* data;
  std::size_t size;
};

void report(const char* name, std::size_t bytes, double seconds, double memcpy_seconds) {
  const double gbps = static_cast<double>(bytes) / seconds / 1e9;
  const double memcpy_gbps = static_cast<double>(bytes) / memcpy_seconds / 1e9;
  std::printf("%-50s %7.2f GB/s   memcpy %7.2f GB/s   ratio %.2f\n", name, gbps, memcpy_gbps,
              memcpy_seconds / seconds);
}

void bench_data_frames(std::size_t frame_bytes, std::size_t total_bytes) {
  const std::size_t frames = total_bytes / frame_bytes;
  AlignedBuffer source(frame_bytes);
  std::memset(source.data, 0x5a, frame_bytes);
  const auto payload = source.span();
  AlignedBuffer target(frame_bytes);
  const int rounds = 7;

  auto copy_body = [&] {
    for (std::size_t i = 0; i < frames; ++i) {
      std::memcpy(target.data, source.data, frame_bytes);
      g_sink = g_sink + target.data[i % frame_bytes];
    }
  };
  Bytes out;
  auto encode_body = [&] {
    for (std::size_t i = 0; i < frames; ++i) {
      out.clear();
      marn::encode_data_frame_into(static_cast<std::uint32_t>(i), payload, out);
      g_sink = g_sink + out[5 + i % frame_bytes];
    }
  };
  auto encode_owned_body = [&] {
    for (std::size_t i = 0; i < frames; ++i) {
      const Bytes wire =
          marn::encode_frame(marn::frame::Data{static_cast<std::uint32_t>(i), Bytes(payload.begin(), payload.end())});
      g_sink = g_sink + wire[5 + i % frame_bytes];
    }
  };
  AlignedBuffer wire(frame_bytes + 5);
  {
    Bytes encoded;
    marn::encode_data_frame_into(1, payload, encoded);
    std::memcpy(wire.data, encoded.data(), encoded.size());
  }
  auto decode_body = [&] {
    for (std::size_t i = 0; i < frames; ++i) {
      auto f = marn::decode_frame(wire.span());
      g_sink = g_sink + std::get<marn::frame::Data>(*f).bytes[i % frame_bytes];
    }
  };
  const auto [copy, encode, encode_owned, decode] =
      best_seconds(rounds, copy_body, encode_body, encode_owned_body, decode_body);

  char name[96];
  std::snprintf(name, sizeof name, "DATA encode into buffer, %zu-byte frames", frame_bytes);
  report(name, frames * frame_bytes, encode, copy);
  std::snprintf(name, sizeof name, "DATA copy into frame::Data + encode_frame, %zu", frame_bytes);
  report(name, frames * frame_bytes, encode_owned, copy);
  std::snprintf(name, sizeof name, "DATA decode_frame, %zu-byte frames", frame_bytes);
  report(name, frames * frame_bytes, decode, copy);
}

// Many small messages arriving in 32 KiB DATA chunks: append each chunk, then take every
// complete message. The baseline copies each chunk once and each payload once, the least any
// framing must copy.
void bench_message_framing(std::size_t message_bytes, std::size_t total_bytes) {
  Bytes stream;
  const Bytes payload(message_bytes, 0x33);
  while (stream.size() < total_bytes) marn::encode_message_into(payload, stream);
  const std::size_t chunk = 32768;
  const int rounds = 7;

  AlignedBuffer staging(chunk);
  AlignedBuffer message(message_bytes);
  auto copy_body = [&] {
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t n = std::min(chunk, stream.size() - at);
      std::memcpy(staging.data, stream.data() + at, n);
      g_sink = g_sink + staging.data[n - 1];
    }
    for (std::size_t at = 0; at + 4 + message_bytes <= stream.size(); at += 4 + message_bytes) {
      std::memcpy(message.data, stream.data() + at + 4, message_bytes);
      g_sink = g_sink + message.data[0];
    }
  };
  auto framing_body = [&] {
    marn::ReceiveBuffer buffer;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t n = std::min(chunk, stream.size() - at);
      buffer.append(std::span(stream).subspan(at, n));
      while (true) {
        auto got = marn::decode_message(buffer);
        if (!got.ok() || !got->has_value()) break;
        g_sink = g_sink + (**got)[0];
      }
    }
  };
  const auto [copy, framing] = best_seconds(rounds, copy_body, framing_body);

  char name[96];
  std::snprintf(name, sizeof name, "message framing, %zu-byte messages", message_bytes);
  report(name, stream.size(), framing, copy);
}

}  // namespace

int main() {
  const std::size_t total = std::size_t{256} << 20;
  bench_data_frames(32768, total);
  bench_data_frames(1024, total / 4);
  bench_message_framing(100, total / 4);
  bench_message_framing(4096, total);
  std::printf("(ratio = memcpy time / codec time over the same bytes; 1.00 means memcpy speed;\n"
              " building an owned frame::Data first is a second copy, so its ideal is 0.50)\n");
  return g_sink == 42 ? 1 : 0;
}
