// Whatever decodes as a frame must encode and decode again to the same frame.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/tunnel/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = marn::decode_frame(std::span(data, size));
  if (!frame.ok()) return 0;
  const auto wire = marn::encode_frame(*frame);
  auto again = marn::decode_frame(wire);
  if (!again.ok() || !(*again == *frame)) std::abort();
  return 0;
}
