// Whatever decodes as a frame must encode and decode again to the same frame, and the form that
// takes the message's storage must read every message as the one over a view does.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/tunnel/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = marn::decode_frame(std::span(data, size));
  auto owned = marn::decode_frame(std::vector<std::uint8_t>(data, data + size));
  if (owned.ok() != frame.ok()) std::abort();
  if (!frame.ok()) {
    if (owned.error().text != frame.error().text) std::abort();
    return 0;
  }
  if (!(*owned == *frame)) std::abort();
  const auto wire = marn::encode_frame(*frame);
  auto again = marn::decode_frame(wire);
  if (!again.ok() || !(*again == *frame)) std::abort();
  return 0;
}
