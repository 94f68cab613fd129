// Whatever reads as a control message must write and read again to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/tunnel/control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = marn::deserialize_control(text);
  if (!message.ok()) return 0;
  const std::string written = marn::serialize_control(*message);
  auto again = marn::deserialize_control(written);
  if (!again.ok() || !(*again == *message)) std::abort();
  return 0;
}
