#pragma once

// Why an OPEN was refused, with the wire's reason byte. A record shared by the tunnel's gates and
// screen control's.

#include <cstdint>
#include <string>
#include <string_view>

namespace marn {

// The reason byte of an OPEN_FAIL frame. The values are the wire's; bytes without a meaning
// are read as `other`.
enum class OpenFailReason : std::uint8_t {
  other = 1,
  not_allowed = 2,
  reserved = 3,  // defined by the protocol; never sent here, kept when read
  unreachable = 4,
  refused = 5,
  timed_out = 6,
  switched_off = 16,
  paused = 17,
  unavailable = 18,
};

// 1 to 6 and 16 to 18 map to themselves; every other byte to `other`.
OpenFailReason open_fail_reason_from_byte(std::uint8_t byte);

// Why an OPEN was refused: becomes an OPEN_FAIL frame and a "refused" activity entry.
struct OpenRefusal {
  std::string message;
  OpenFailReason reason = OpenFailReason::other;

  bool operator==(const OpenRefusal&) const = default;
};

OpenRefusal open_fail(OpenFailReason reason, std::string_view message);

}  // namespace marn
