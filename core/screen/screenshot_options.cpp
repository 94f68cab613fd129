#include "core/screen/screenshot_options.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace marn {

namespace {

constexpr const char* kNotAnId = "window is an id from the windows action";

// A non-negative integer as written: 7 or -0, never 7.0.
std::optional<std::uint64_t> whole_number(const JsonValue* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->number_form() == NumberForm::unsigned_integer) return v->as_unsigned();
  if (v->number_form() == NumberForm::negative_integer && v->as_negative() == 0) return 0;
  return std::nullopt;
}

}  // namespace

Result<ScreenshotOptions> screenshot_options(const JsonValue& request, std::optional<ScreenshotOptions> base) {
  ScreenshotOptions o = base.value_or(ScreenshotOptions{});
  if (!request.is_object()) return o;

  const std::optional<std::uint64_t> display = whole_number(request.find("display"));
  const JsonValue* window = request.find("window");
  auto choose_display = [&] {
    if (!display) return;
    o.target = ScreenTargetKind::display;
    o.display = *display;
  };
  if (window == nullptr || window->is_null()) {
    choose_display();
  } else if (auto id = whole_number(window)) {
    // Cutting a larger number to 32 bits would picture some other window.
    if (*id > 0xffffffffu) return Error(kNotAnId);
    o.target = ScreenTargetKind::window;
    o.window = static_cast<std::uint32_t>(*id);
  } else if (window->is_number()) {
    const double d = window->as_double();
    // 1.0 is written as a fraction, so it isn't an id either; it reads as the windows action's.
    if (d >= 0 && std::floor(d) == d) return Error(kNotAnId);
    return Error("window is an id");
  } else {
    return Error(kNotAnId);
  }

  if (const JsonValue* format = request.find("format"); format != nullptr && format->is_string()) {
    const std::string& f = format->as_string();
    if (f == "png") {
      o.jpeg = false;
    } else if (f == "jpg" || f == "jpeg") {
      o.jpeg = true;
    } else {
      return Error("format is png or jpeg");
    }
  }

  if (request.find("maxLongEdge") != nullptr || request.find("maxPixels") != nullptr) {
    const auto edge = whole_number(request.find("maxLongEdge"));
    o.max_long_edge = edge ? static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*edge, 200, 2576)) : 1568;
    const auto pixels = whole_number(request.find("maxPixels"));
    o.max_pixels = pixels ? std::clamp<std::uint64_t>(*pixels, 40000, 3750000) : 1150000;
  }

  if (const auto q = whole_number(request.find("quality"))) {
    o.quality = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(*q, 30, 95));
  }
  return o;
}

}  // namespace marn
