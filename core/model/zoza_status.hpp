#pragma once

// Where the zoza stands, as the app and the shell see it: the state and the stream counts. The
// record only; the tunnel publishes it (core/tunnel/zoza_status.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace marn {

namespace zoza_state {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Connecting {
  std::uint32_t attempt = 0;
  std::optional<std::string> last_error;
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
struct Connected {
  std::uint64_t since_ms = 0;
  std::string box_name;
  friend bool operator==(const Connected&, const Connected&) = default;
};
struct Revoked {
  friend bool operator==(const Revoked&, const Revoked&) = default;
};
struct Stopped {
  friend bool operator==(const Stopped&, const Stopped&) = default;
};
}  // namespace zoza_state

using ZozaState = std::variant<zoza_state::Idle, zoza_state::Connecting, zoza_state::Connected,
                               zoza_state::Revoked, zoza_state::Stopped>;

// The supervisor replaces only `state`; the stream table only the counts.
struct ZozaStatus {
  ZozaState state;
  std::uint64_t active_streams = 0;
  std::uint64_t browser_streams = 0;
  std::uint64_t command_streams = 0;  // exec and files
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;

  friend bool operator==(const ZozaStatus&, const ZozaStatus&) = default;
};

}  // namespace marn
