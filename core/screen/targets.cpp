#include "core/screen/targets.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/commands/command_line.hpp"
#include "core/screen/keys.hpp"

namespace marn {

namespace {

// The shortest text that reads back as the same double, never in exponent form.
std::string fixed_decimal(double v) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, end);
}

std::string full_lower(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string window_description(const FrontApp& front) {
  if (!front.window) return {};
  return fmt::format(" (window {} \"{}\")", front.window->id, truncate_chars(front.window->title, 80));
}

}  // namespace

std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

Result<std::optional<PixelPoint>> read_point(const JsonValue& request, std::string_view key) {
  const JsonValue* value = request.find(key);
  if (value == nullptr || value->is_null()) return std::optional<PixelPoint>();
  if (value->is_array() && value->items().size() == 2) {
    const auto& items = value->items();
    if (!items[0].is_number() || !items[1].is_number()) return Error("coordinates are numbers");
    return std::optional<PixelPoint>(PixelPoint{items[0].as_double(), items[1].as_double()});
  }
  return Error(fmt::format("{} is [x, y]", key));
}

Result<std::optional<PointerPosition>> screenshot_point(const ScreenControl& screen, const ScreenSpace& space,
                                                        std::optional<PixelPoint> point) {
  if (!point) return std::optional<PointerPosition>();
  const double w = space.width;
  const double h = space.height;
  const auto [x, y] = *point;
  if (!(x >= 0 && x < w && y >= 0 && y < h)) {
    return Error(fmt::format(
        "({}, {}) is outside the screenshot ({}×{}); coordinates are in the last screenshot's pixels",
        fixed_decimal(x), fixed_decimal(y), space.width, space.height));
  }
  const auto& a = space.area;
  const PointerPosition at{saturate_i32(std::floor((x + 0.5) * a.width / w + a.x)),
                           saturate_i32(std::floor((y + 0.5) * a.height / h + a.y))};
  if (auto refused = own_window_refusal(screen, at); !refused.ok()) return std::move(refused).error();
  return std::optional<PointerPosition>(at);
}

Result<PointerPosition> pointer_in_screen(const ScreenControl& screen) {
  auto desktop = screen.desktop();
  if (!desktop) return Error("can't read the pointer position");
  auto at = desktop->pointer();
  if (!at.ok()) return at;
  if (auto refused = own_window_refusal(screen, *at); !refused.ok()) return std::move(refused).error();
  return at;
}

Result<void> own_window_refusal(const ScreenControl& screen, PointerPosition point) {
  // own_windows() copies the provider under its lock; the shell is asked after it is let go.
  const std::shared_ptr<OwnWindows> provider = screen.own_windows();
  if (!provider) return Ok{};
  const double cx = point.x + 0.5;
  const double cy = point.y + 0.5;
  for (const auto& r : provider->own_window_rects()) {
    if (r.x <= cx && r.y <= cy && cx < r.x + r.width && cy < r.y + r.height) {
      return Error("that's Vantrel Marn's own window; Yeb can't click or scroll there (only the person can)");
    }
  }
  return Ok{};
}

Result<void> own_window_focus_refusal(const ScreenControl& screen) {
  const std::shared_ptr<OwnWindows> provider = screen.own_windows();
  if (provider && provider->app_has_focus()) {
    return Error(
        "Vantrel Marn's own window has the keyboard focus; Yeb can't type there. Click the app you mean first.");
  }
  return Ok{};
}

Result<void> check_focus_expectation(const JsonValue& request, DesktopBackend& desktop) {
  if (!request.is_object()) return Ok{};
  std::optional<std::string> app;
  if (const JsonValue* v = request.find("expectApp"); v != nullptr && v->is_string()) {
    const std::string_view trimmed = trim_white_space(v->as_string());
    if (!trimmed.empty()) app = std::string(trimmed);
  }
  std::optional<std::uint64_t> window;
  if (const JsonValue* v = request.find("expectWindow");
      v != nullptr && v->is_number() && v->number_form() == NumberForm::unsigned_integer) {
    window = v->as_unsigned();
  }
  if (!app && !window) return Ok{};

  auto front = desktop.front_app();
  if (!front.ok()) return std::move(front).error();
  const std::string description = window_description(*front);
  if (app && full_lower(front->name).find(full_lower(*app)) == std::string::npos) {
    return Error(fmt::format(
        "the app in front is {}{}, not {}; nothing was typed. Click into {} first, then take a screenshot to "
        "check it has the focus",
        front->name, description, *app, *app));
  }
  if (window && !(front->window && front->window->id == *window)) {
    return Error(fmt::format(
        "window {} doesn't have the keyboard focus (the front window is {}{}); nothing was typed", *window,
        front->name, description));
  }
  return Ok{};
}

std::vector<std::string> split_graphemes(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, decltype(&utext_close)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), &utext_close);
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) {
    // Without the break rules the text still goes out whole, as one piece.
    pieces.emplace_back(text);
    return pieces;
  }
  breaks->setText(ut.get(), status);
  // Over UTF-8 text the boundaries are byte offsets.
  std::size_t start = 0;
  std::size_t clusters = 0;
  for (std::int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
    if (++clusters == kGraphemesPerPiece) {
      pieces.emplace_back(text.substr(start, static_cast<std::size_t>(at) - start));
      start = static_cast<std::size_t>(at);
      clusters = 0;
    }
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

Result<std::vector<Key>> parse_modifiers(std::optional<std::string_view> text) {
  if (!text || trim_white_space(*text).empty()) return std::vector<Key>();
  auto keys = parse_key_combo(trim_white_space(*text));
  if (!keys.ok()) return keys;
  for (const auto& key : *keys) {
    const NamedKey* named = key.as_named();
    if (named == nullptr || !named->is_modifier()) {
      return Error(fmt::format("{} isn't a modifier; use shift, ctrl, alt or super", debug_form(key)));
    }
  }
  return keys;
}

WindowsListing windows_listing(const std::vector<WindowInfo>& windows, const PointsToPixels& to_pixels) {
  WindowsListing out;
  for (const auto& w : windows) {
    if (out.entries.size() >= kMaxListedWindows) break;
    if (w.minimized || w.width < 40 || w.height < 30) continue;
    nlohmann::json center = nullptr;
    if (auto px = to_pixels(saturate_i32(w.x + w.width * 0.5), saturate_i32(w.y + w.height * 0.5))) {
      center = nlohmann::json::array({px->first, px->second});
    }
    const std::string title = truncate_chars(w.title, 120);
    if (!out.text.empty()) out.text += '\n';
    out.text += fmt::format("{}\t{}\t{}", w.id, w.app, title);
    out.entries.push_back(
        nlohmann::json{{"app", w.app}, {"center", center}, {"focused", w.front}, {"id", w.id}, {"title", title}});
  }
  return out;
}

}  // namespace marn
