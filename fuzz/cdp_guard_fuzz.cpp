// Feeds arbitrary bytes to the DevTools command guard as a message from the box and as one from
// Chrome. The guard must never throw; what it forwards or answers must be JSON objects, and a
// forwarded text judged again must be forwarded unchanged (Chrome runs what was judged).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/web/cdp_guard.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_object_text(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return !parsed.is_discarded() && parsed.is_object();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marn;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CdpGuard guard = new_cdp_guard("/tmp/Yeb downloads");
  // Learnt first, so sessions and targets named in the input may be refused.
  note_browser_message(bytes, guard);
  CdpGuard again = guard;
  const CdpDecision d = guard_cdp_command(bytes, guard);
  switch (d.kind) {
    case CdpDecision::Kind::invalid:
      check(d.text.empty() && d.activity.empty());
      break;
    case CdpDecision::Kind::answer:
      check(is_object_text(d.text));
      break;
    case CdpDecision::Kind::forward: {
      check(is_object_text(d.text));
      const CdpDecision twice = guard_cdp_command(d.text, again);
      check(twice.kind == CdpDecision::Kind::forward && twice.text == d.text);
      break;
    }
  }
  (void)check_browser_url(bytes);
  (void)activity_url(bytes);
  return 0;
}
