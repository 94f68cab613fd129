#include <gtest/gtest.h>

#include <array>

#include "platform/linux/x11_displays.hpp"
#include "platform/linux/x11_text.hpp"

namespace marn::x11 {
namespace {

TEST(PropertyText, KeepsWindowTitlesValidUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    bool utf8;
    std::string want;
  };
  const Case cases[] = {
      {"UTF-8 kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // Titles come from other programs; a malformed byte must not reach JSON as is.
      {"stray continuation byte", "a\x80" "b", true, "a\xEF\xBF\xBD" "b"},
      {"overlong slash", "\xC0\xAF", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\xED\xA0\x80", true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut sequence at the end", "ok\xE2\x82", true, "ok\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"Latin-1 STRING", "caf\xE9", false, "caf\xC3\xA9"},
      {"final NUL dropped", std::string("xterm\0", 6), true, "xterm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(property_text(c.bytes, c.utf8), c.want);
  }
}

std::array<std::uint8_t, 128> edid_with(int slot, std::uint8_t tag, const char* text) {
  std::array<std::uint8_t, 128> e{};
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header, header + 8, e.begin());
  for (int s = 0; s < 4; ++s) e[54 + 18 * s] = 1;  // detailed timings, not descriptors
  auto* d = &e[54 + 18 * slot];
  d[0] = d[1] = d[2] = 0;
  d[3] = tag;
  std::size_t i = 5;
  for (const char* p = text; *p != '\0' && i < 18; ++p) d[i++] = static_cast<std::uint8_t>(*p);
  if (i < 18) d[i++] = 0x0A;
  while (i < 18) d[i++] = 0x20;
  return e;
}

TEST(EdidMonitorName, ReadsTheNameDescriptor) {
  EXPECT_EQ(edid_monitor_name(edid_with(1, 0xFC, "DELL U2415")), "DELL U2415");
  EXPECT_EQ(edid_monitor_name(edid_with(3, 0xFC, " Panel ")), "Panel");
  EXPECT_EQ(edid_monitor_name(edid_with(1, 0xFF, "SERIAL123")), std::nullopt) << "a serial number";
  auto no_header = edid_with(1, 0xFC, "X");
  no_header[0] = 1;
  EXPECT_EQ(edid_monitor_name(no_header), std::nullopt);
  EXPECT_EQ(edid_monitor_name(std::span<const std::uint8_t>(no_header.data(), 60)), std::nullopt);
}

}  // namespace
}  // namespace marn::x11
