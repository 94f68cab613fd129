#pragma once

// Big-endian numbers of the wire, read and written in place. Core/tunnel.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace marn::wire {

// The u32 big-endian numbers of the wire: frame stream ids, WINDOW credit, message lengths.
inline std::uint32_t read_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Makes room for `n` more bytes, growing geometrically so that many appends stay linear.
inline void reserve_more(std::vector<std::uint8_t>& out, std::size_t n) {
  const std::size_t need = out.size() + n;
  if (need > out.capacity()) out.reserve(need > 2 * out.capacity() ? need : 2 * out.capacity());
}

// Appends `n` bytes from `src` to `out`, which must already have the capacity for them.
//
// glibc's memcpy copies large blocks with rep movsb, which runs more than ten times slower here
// when the destination lies less than a cache line past the source modulo 4096. Two buffers of
// one size allocated one after the other sit exactly so, once a frame header is added: the
// payload of a DATA frame and the frame's message. Pieces below the rep movsb threshold take the
// vector path, which has no such case.
inline void append_bytes(std::vector<std::uint8_t>& out, const std::uint8_t* src, std::size_t n) {
  constexpr std::size_t kPiece = 2048;
  if (n == 0) return;
  const auto distance =
      (reinterpret_cast<std::uintptr_t>(out.data() + out.size()) - reinterpret_cast<std::uintptr_t>(src)) % 4096;
  if (n <= kPiece || distance == 0 || distance >= 64) {
    out.insert(out.end(), src, src + n);
    return;
  }
  for (std::size_t at = 0; at < n; at += kPiece) {
    const std::size_t piece = n - at < kPiece ? n - at : kPiece;
    out.insert(out.end(), src + at, src + at + piece);
  }
}

}  // namespace marn::wire
