#pragma once

// What every computer-use action shares to aim and to guard its input: reading a coordinate,
// mapping screenshot pixels to desktop points, the refusals for the app's own windows, the
// focus expectations of typing, the typed pieces of a text, the modifier list of clicks, and the
// windows listing. Plain synchronous calls; those that ask the desktop backend or the shell's
// own-windows provider may block, so they run on the blocking pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/screen/desktop_backend.hpp"
#include "core/screen/screen_control.hpp"
#include "core/screen/screen_space.hpp"

namespace marn {

// A place in the pixels of a screenshot; fractions allowed.
struct PixelPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

// The point under `key`: none when the request is no object, lacks the key or holds null;
// "coordinates are numbers" for two elements that aren't both numbers; "{key} is [x, y]" for
// anything else.
Result<std::optional<PixelPoint>> read_point(const JsonValue& request, std::string_view key);

// The desktop point at the centre of screenshot pixel `point` of `space`, refused when the point
// lies outside the screenshot or on one of the app's own windows. None without a point.
Result<std::optional<PointerPosition>> screenshot_point(const ScreenControl& screen, const ScreenSpace& space,
                                                        std::optional<PixelPoint> point);

// The pointer, refused when it rests on one of the app's own windows; the backend's error as it
// gave it.
Result<PointerPosition> pointer_in_screen(const ScreenControl& screen);

// Refused when the centre of the point's pixel lies in one of the app's own windows (each one
// half-open: its right and bottom edges are outside). No provider registered: never refused.
Result<void> own_window_refusal(const ScreenControl& screen, PointerPosition point);

// Refused while one of the app's windows has the keyboard focus.
Result<void> own_window_focus_refusal(const ScreenControl& screen);

// Refused when the request's "expectApp" isn't contained in the name of the app in front (both
// fully lower-cased), or its "expectWindow" isn't the front window. Asks the backend only when
// the request expects something; its error is the refusal as it gave it.
Result<void> check_focus_expectation(const JsonValue& request, DesktopBackend& desktop);

// The text in pieces of at most 24 extended grapheme clusters, so that no character is parted
// from its combining marks and no emoji sequence is split. Empty text: no pieces.
constexpr std::size_t kGraphemesPerPiece = 24;
std::vector<std::string> split_graphemes(std::string_view text);

// The modifier keys of clicks, drags and scrolls ("shift+ctrl"); none for no text or blanks.
// A key that isn't Shift, Control, Alt or Meta is refused in its debug form.
Result<std::vector<Key>> parse_modifiers(std::optional<std::string_view> text);

// Maps a desktop point to pixels of the requester's screenshot; none outside it.
using PointsToPixels = std::function<std::optional<std::pair<std::int64_t, std::int64_t>>(std::int32_t, std::int32_t)>;

struct WindowsListing {
  nlohmann::json entries = nlohmann::json::array();  // each {app, center, focused, id, title}
  std::string text;                                  // "{id}\t{app}\t{title}" lines
};

constexpr std::size_t kMaxListedWindows = 100;

// The windows worth naming to the agent, front to back: minimized ones and those narrower than
// 40 or lower than 30 points are left out, at most 100, titles cut to 120 characters, each
// centre in the screenshot's pixels (null when it lies outside the screenshot).
WindowsListing windows_listing(const std::vector<WindowInfo>& windows, const PointsToPixels& to_pixels);

// A double as a signed 32-bit integer: truncated, saturated at the ends, NaN as 0.
std::int32_t saturate_i32(double v);

}  // namespace marn
