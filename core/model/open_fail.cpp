#include "core/model/open_fail.hpp"

namespace marn {

OpenFailReason open_fail_reason_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 16: case 17: case 18:
      return static_cast<OpenFailReason>(byte);
    default:
      return OpenFailReason::other;
  }
}

OpenRefusal open_fail(OpenFailReason reason, std::string_view message) {
  return OpenRefusal{std::string(message), reason};
}

}  // namespace marn
