#include "platform/linux/x11_displays.hpp"

#include <xcb/randr.h>

#include <fmt/format.h>

#include <algorithm>

namespace marn::x11 {

std::optional<std::string> edid_monitor_name(std::span<const std::uint8_t> edid) {
  static constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (edid.size() < 128 || !std::equal(kHeader, kHeader + 8, edid.begin())) return std::nullopt;
  for (std::size_t at = 54; at + 18 <= 126; at += 18) {
    auto d = edid.subspan(at, 18);
    // A display descriptor starts with a zero pixel clock; 0xFC marks the monitor name.
    if (d[0] != 0 || d[1] != 0 || d[3] != 0xFC) continue;
    std::string name;
    for (std::size_t i = 5; i < 18 && d[i] != 0x0A; ++i) {
      if (d[i] >= 0x20 && d[i] < 0x7F) name.push_back(static_cast<char>(d[i]));
    }
    auto first = name.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    name = name.substr(first, name.find_last_not_of(' ') - first + 1);
    return name;
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> output_edid_name(Connection& c, xcb_randr_output_t output) {
  xcb_atom_t edid_atom = c.atom("EDID");
  if (edid_atom == XCB_ATOM_NONE) return std::nullopt;
  auto reply = wrap(xcb_randr_get_output_property_reply(
      c.get(),
      xcb_randr_get_output_property(c.get(), output, edid_atom, XCB_ATOM_ANY, 0, 128, 0, 0),
      nullptr));
  if (!reply || reply->format != 8) return std::nullopt;
  std::span<const std::uint8_t> bytes(xcb_randr_get_output_property_data(reply.get()),
                                      static_cast<std::size_t>(reply->num_items));
  return edid_monitor_name(bytes);
}

std::optional<std::string> output_name(Connection& c, xcb_randr_output_t output) {
  auto reply = wrap(xcb_randr_get_output_info_reply(
      c.get(), xcb_randr_get_output_info(c.get(), output, XCB_CURRENT_TIME), nullptr));
  if (!reply) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(reply.get())),
                   static_cast<std::size_t>(xcb_randr_get_output_info_name_length(reply.get())));
  if (name.empty()) return std::nullopt;
  return name;
}

bool holds_origin(const DisplayInfo& d) {
  return d.x <= 0 && 0 < d.x + d.width && d.y <= 0 && 0 < d.y + d.height;
}

}  // namespace

Result<std::vector<DisplayInfo>> list_displays(Connection& c) {
  auto fail = [](std::string inner) { return Error(fmt::format("can't list displays: {}", inner)); };
  if (!c.alive()) return fail("the X display closed");
  xcb_generic_error_t* err = nullptr;
  auto reply = wrap(xcb_randr_get_monitors_reply(
      c.get(), xcb_randr_get_monitors(c.get(), c.root(), 1), &err));
  std::vector<DisplayInfo> out;
  if (!reply) {
    std::free(err);
    if (!c.alive()) return fail("the X display closed");
    // A server without RandR monitors: the whole screen is the one display.
    out.push_back(DisplayInfo{"Display #0", 0, 0, 0, static_cast<double>(c.screen()->width_in_pixels),
                              static_cast<double>(c.screen()->height_in_pixels), 1.0f, true});
    return out;
  }
  bool any_primary = false;
  auto it = xcb_randr_get_monitors_monitors_iterator(reply.get());
  for (std::uint64_t index = 0; it.rem > 0; xcb_randr_monitor_info_next(&it), ++index) {
    const xcb_randr_monitor_info_t* m = it.data;
    DisplayInfo d;
    d.index = index;
    d.x = m->x;
    d.y = m->y;
    d.width = m->width;
    d.height = m->height;
    d.scale = 1.0f;
    d.primary = m->primary != 0;
    any_primary = any_primary || d.primary;

    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(m);
    int output_count = xcb_randr_monitor_info_outputs_length(m);
    std::optional<std::string> name;
    for (int i = 0; i < output_count && !name; ++i) name = output_edid_name(c, outputs[i]);
    if (!name && m->name != XCB_ATOM_NONE) {
      std::string monitor_name = c.atom_name(m->name);
      if (!monitor_name.empty()) name = std::move(monitor_name);
    }
    for (int i = 0; i < output_count && !name; ++i) name = output_name(c, outputs[i]);
    d.name = name ? *name : fmt::format("Display #{}", index);
    out.push_back(std::move(d));
  }
  if (!any_primary) {
    for (auto& d : out) {
      if (holds_origin(d)) {
        d.primary = true;
        break;
      }
    }
  }
  return out;
}

}  // namespace marn::x11
