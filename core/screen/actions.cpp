#include "core/screen/actions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/utf8.hpp"
#include "core/screen/display_views.hpp"
#include "core/screen/encode.hpp"
#include "core/screen/geometry.hpp"
#include "core/screen/keys.hpp"
#include "core/screen/save_screenshot.hpp"
#include "core/screen/screen_control.hpp"
#include "core/screen/screenshot_options.hpp"
#include "core/screen/sessions.hpp"
#include "core/screen/take_screenshot.hpp"

namespace marn {

namespace {

constexpr std::size_t kMaxTypedChars = 5000;
constexpr std::uint64_t kClickGapMs = 40;
constexpr int kDragMoves = 12;
constexpr std::uint64_t kDragGapMs = 12;
constexpr double kWaitLimitSecs = 120;
constexpr double kHoldLimitSecs = 30;

// A blocking call on the pool; one that threw gives its text.
template <class F>
Task<decltype(std::declval<F&>()())> on_pool(BlockingPool& pool, F fn) {
  try {
    co_return co_await run_blocking(pool, std::move(fn));
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

std::optional<std::string> text_param(const JsonValue& request, std::string_view key) {
  const JsonValue* v = request.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::string action_words(std::string_view action) {
  std::string words(action);
  std::replace(words.begin(), words.end(), '_', ' ');
  return words;
}

// "[100.0, 200.0, 640.5, 480.0]": each double in its shortest form, whole ones with ".0".
std::string region_debug(const std::array<double, 4>& region) {
  std::string out = "[";
  for (std::size_t i = 0; i < region.size(); ++i) {
    std::string v = fmt::format("{}", region[i]);
    if (v.find_first_of(".eEn") == std::string::npos) v += ".0";
    if (i > 0) out += ", ";
    out += v;
  }
  return out + "]";
}

ActionOutcome summary_only(std::string summary) {
  ActionOutcome outcome;
  outcome.detail = std::move(summary);
  return outcome;
}

// Sends steps straight to the backend, outside the epoch: releases that must happen whatever
// the control state.
Task<void> release_now(std::shared_ptr<ScreenControl> screen, std::vector<InputStep> steps, BlockingPool& pool) {
  std::shared_ptr<DesktopBackend> desktop = screen->desktop();
  if (!desktop || steps.empty()) co_return;
  auto job = [desktop, steps = std::move(steps)]() mutable { return desktop->input(std::move(steps)); };
  auto released = co_await on_pool(pool, std::move(job));
  (void)released;
}

// The focus refusal, then the focus expectations of the request.
Result<void> focus_checks(const ScreenControl& screen, const JsonValue& request) {
  if (auto refused = own_window_focus_refusal(screen); !refused) return refused;
  std::shared_ptr<DesktopBackend> desktop = screen.desktop();
  if (!desktop) return Error("screen control isn't available");
  return check_focus_expectation(request, *desktop);
}

// ---- Observing actions -----------------------------------------------------------------------

Task<Result<ActionOutcome>> screenshot_action(std::shared_ptr<ScreenControl> screen, std::string by,
                                              const JsonValue& request, BlockingPool& pool) {
  std::optional<ScreenshotOptions> base;
  if (auto last = last_space(*screen, by)) base = last->options;
  auto options = screenshot_options(request, base);
  if (!options) co_return std::move(options).error();
  auto shot = co_await take_screenshot(*options, *screen, by, pool);
  if (!shot) co_return std::move(shot).error();
  ActionOutcome outcome;
  outcome.detail = describe_screenshot(*shot);
  outcome.image = std::move(*shot);
  co_return outcome;
}

Result<std::array<double, 4>> read_region(const JsonValue& request) {
  const JsonValue* v = request.find("region");
  if (v == nullptr || !v->is_array() || v->items().size() != 4) return Error("region is [x0, y0, x1, y1]");
  std::array<double, 4> region{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!v->items()[i].is_number()) return Error("region values are numbers");
    region[i] = v->items()[i].as_double();
  }
  return region;
}

// The area holds within the bounds, give or take rounding.
bool holds(const DesktopRect& bounds, const DesktopRect& area) {
  constexpr double slack = 0.5;
  return area.x >= bounds.x - slack && area.y >= bounds.y - slack &&
         area.x + area.width <= bounds.x + bounds.width + slack &&
         area.y + area.height <= bounds.y + bounds.height + slack;
}

Task<Result<ActionOutcome>> zoom_action(std::shared_ptr<ScreenControl> screen, std::string by,
                                        const JsonValue& request, BlockingPool& pool) {
  auto region = read_region(request);
  if (!region) co_return std::move(region).error();
  std::optional<ScreenSpace> last = last_space(*screen, by);
  std::optional<ScreenSpace> space = last;
  if (!space) {
    auto job = [screen, by] { return mapping_space(*screen, by); };
    auto found = co_await on_pool(pool, std::move(job));
    if (!found) co_return std::move(found).error();
    space = *found;
    space->options = ScreenshotOptions{};
  }
  const ScreenshotOptions options = space->options;
  auto rect = region_to_points(*space, *region);
  if (!rect) co_return std::move(rect).error();

  std::shared_ptr<DesktopBackend> desktop = screen->desktop();
  if (!desktop) co_return Error("screen control isn't available");
  auto list = [desktop] { return desktop->displays(); };
  auto displays = co_await on_pool(pool, std::move(list));
  if (!displays) co_return std::move(displays).error();
  auto display = display_by_index(*displays, space->display);
  if (!display) co_return std::move(display).error();
  const DesktopRect bounds = display_bounds(*display);
  // Another display now at that index would be pictured in place of the one the agent saw.
  if (!holds(bounds, space->area)) co_return Error("the displays changed; take a new screenshot");
  const std::optional<DesktopRect> inside = intersect_rects(bounds, *rect);
  if (!inside) co_return Error("that region is off screen");

  auto capture = co_await capture_blocking(pool, *screen, *display);
  if (!capture) co_return std::move(capture).error();
  const PixelRect crop = rect_to_pixels(bounds, capture->width, capture->height, *inside);
  const auto [width, height] = fit_size(options.max_pixels, options.max_long_edge, crop.width, crop.height);
  auto bytes =
      co_await encode_blocking(pool, std::move(*capture), crop, width, height, options.jpeg, options.quality);
  if (!bytes) co_return std::move(bytes).error();

  ScreenshotImage image;
  image.space = ScreenSpace{ScreenTargetKind::display, 0, display->index, *inside, width, height, options};
  image.width = width;
  image.height = height;
  image.jpeg = options.jpeg;
  image.bytes = std::move(*bytes);
  auto save = [folder = screen->screens(), jpeg = options.jpeg, &bytes = image.bytes, clock = &screen->clock()] {
    return save_screenshot(folder, jpeg ? "jpg" : "png", bytes, *clock);
  };
  try {
    image.saved = co_await run_blocking(pool, std::move(save));
  } catch (const std::exception&) {
    // No copy kept is no error.
  }

  ActionOutcome outcome;
  outcome.detail = fmt::format("zoom {}: {}", region_debug(*region), describe_screenshot(image));
  outcome.image = std::move(image);
  co_return outcome;
}

Task<Result<ActionOutcome>> cursor_action(std::shared_ptr<ScreenControl> screen, std::string by,
                                          BlockingPool& pool) {
  auto job = [screen, by]() -> Result<ActionOutcome> {
    std::shared_ptr<DesktopBackend> desktop = screen->desktop();
    if (!desktop) return Error("can't read the pointer position");
    auto at = desktop->pointer();
    if (!at) return std::move(at).error();
    auto space = mapping_space(*screen, by);
    if (!space) return std::move(space).error();
    ActionOutcome outcome;
    outcome.detail = "cursor position";
    if (auto px = points_to_pixels(*space, at->x, at->y)) {
      outcome.text = fmt::format("{}, {}", px->first, px->second);
      outcome.extra = nlohmann::json{{"coordinate", {px->first, px->second}}};
    } else {
      outcome.text = "The pointer is outside the last screenshot";
      outcome.extra = nlohmann::json{{"coordinate", nullptr}};
    }
    return outcome;
  };
  co_return co_await on_pool(pool, std::move(job));
}

Task<Result<ActionOutcome>> windows_action(std::shared_ptr<ScreenControl> screen, std::string by,
                                           BlockingPool& pool) {
  auto job = [screen, by]() -> Result<ActionOutcome> {
    std::shared_ptr<DesktopBackend> desktop = screen->desktop();
    if (!desktop) return Error("screen control isn't available");
    auto windows = desktop->windows();
    if (!windows) return std::move(windows).error();
    auto space = mapping_space(*screen, by);
    if (!space) return std::move(space).error();
    WindowsListing listing =
        windows_listing(*windows, [&](std::int32_t x, std::int32_t y) { return points_to_pixels(*space, x, y); });
    ActionOutcome outcome;
    outcome.detail = fmt::format("listed {} windows", listing.entries.size());
    outcome.text = std::move(listing.text);
    outcome.extra = nlohmann::json{{"windows", std::move(listing.entries)}};
    return outcome;
  };
  co_return co_await on_pool(pool, std::move(job));
}

Task<Result<ActionOutcome>> displays_action(std::shared_ptr<ScreenControl> screen, BlockingPool& pool) {
  std::shared_ptr<DesktopBackend> desktop = screen->desktop();
  if (!desktop) co_return Error("screen control isn't available");
  auto job = [desktop] { return desktop->displays(); };
  auto displays = co_await on_pool(pool, std::move(job));
  if (!displays) co_return std::move(displays).error();
  const std::vector<DisplayView> views = display_views(*displays);
  std::string text;
  for (const auto& view : views) {
    if (!text.empty()) text += "\n";
    text += display_line(view);
  }
  ActionOutcome outcome;
  outcome.detail = fmt::format("listed {} displays", views.size());
  outcome.text = std::move(text);
  outcome.extra = nlohmann::json{{"displays", displays_json(views)}};
  co_return outcome;
}

Task<Result<ActionOutcome>> wait_action(std::shared_ptr<ScreenControl> screen, const JsonValue& request,
                                        std::uint64_t epoch, StopSignal stop) {
  const double secs = duration_param(request, kWaitLimitSecs);
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
  auto paused = co_await pause_unless_taken_over(duration, screen, epoch, stop);
  if (!paused) co_return std::move(paused).error();
  co_return summary_only(fmt::format("waited {:.1f}s", secs));
}

// ---- Input actions ---------------------------------------------------------------------------

// What an action sends once its guards passed.
struct Prepared {
  std::vector<InputStep> steps;
  std::string summary;
};

// Reads, maps and guards on the pool (the own-windows provider and the backend may block),
// then performs the steps.
template <class F>
Task<Result<ActionOutcome>> prepare_and_perform(std::shared_ptr<ScreenControl> screen, std::uint64_t epoch,
                                                StopSignal stop, BlockingPool& pool, F prepare) {
  Result<Prepared> prepared = co_await on_pool(pool, std::move(prepare));
  if (!prepared) co_return std::move(prepared).error();
  auto done = co_await perform_steps(screen, std::move(prepared->steps), epoch, stop, pool);
  if (!done) co_return std::move(done).error();
  co_return summary_only(std::move(prepared->summary));
}

// The point to act on: the coordinate mapped, else the pointer; both refuse own windows.
Result<PointerPosition> target_point(const ScreenControl& screen, std::string_view by,
                                     std::optional<PixelPoint> coordinate) {
  if (!coordinate) return pointer_in_screen(screen);
  auto space = mapping_space(screen, by);
  if (!space) return std::move(space).error();
  auto point = screenshot_point(screen, *space, coordinate);
  if (!point) return std::move(point).error();
  return **point;
}

Result<Prepared> prepare_move(const ScreenControl& screen, std::string_view by, const JsonValue& request) {
  auto coordinate = read_point(request, "coordinate");
  if (!coordinate) return std::move(coordinate).error();
  if (!*coordinate) return Error("mouse_move needs a coordinate");
  auto point = target_point(screen, by, *coordinate);
  if (!point) return std::move(point).error();
  return Prepared{{MoveTo{point->x, point->y}}, "moved the pointer" + point_suffix(*coordinate)};
}

Result<Prepared> prepare_click(const ScreenControl& screen, std::string_view by, std::string_view action,
                               const JsonValue& request, const std::optional<std::string>& text) {
  auto coordinate = read_point(request, "coordinate");
  if (!coordinate) return std::move(coordinate).error();
  auto modifiers = parse_modifiers(text);
  if (!modifiers) return std::move(modifiers).error();
  auto point = target_point(screen, by, *coordinate);
  if (!point) return std::move(point).error();
  const MouseButton button = action == "right_click"    ? MouseButton::right
                             : action == "middle_click" ? MouseButton::middle
                                                        : MouseButton::left;
  const int clicks = action == "double_click" ? 2 : action == "triple_click" ? 3 : 1;
  Prepared p;
  p.steps.push_back(MoveTo{point->x, point->y});
  append_press_steps(p.steps, *modifiers);
  for (int i = 0; i < clicks; ++i) {
    if (i > 0) p.steps.push_back(PauseStep{kClickGapMs});
    p.steps.push_back(ButtonStep{button, Direction::click});
  }
  append_release_steps(p.steps, *modifiers);
  p.summary = action_words(action) + point_suffix(*coordinate) + with_suffix(text);
  return p;
}

// The nearest integer, halves away from zero, saturated; NaN gives 0.
std::int32_t nearest_i32(double v) { return saturate_i32(std::round(v)); }

Result<Prepared> prepare_drag(const ScreenControl& screen, std::string_view by, const JsonValue& request,
                              const std::optional<std::string>& text) {
  auto start = read_point(request, "start_coordinate");
  if (!start) return std::move(start).error();
  if (!*start) return Error("left_click_drag needs start_coordinate");
  auto end = read_point(request, "coordinate");
  if (!end) return std::move(end).error();
  if (!*end) return Error("left_click_drag needs coordinate");
  auto modifiers = parse_modifiers(text);
  if (!modifiers) return std::move(modifiers).error();
  auto space = mapping_space(screen, by);
  if (!space) return std::move(space).error();
  auto s = screenshot_point(screen, *space, *start);
  if (!s) return std::move(s).error();
  auto e = screenshot_point(screen, *space, *end);
  if (!e) return std::move(e).error();
  const PointerPosition from = **s;
  const PointerPosition to = **e;
  const auto dx = static_cast<std::int32_t>(static_cast<std::uint32_t>(to.x) - static_cast<std::uint32_t>(from.x));
  const auto dy = static_cast<std::int32_t>(static_cast<std::uint32_t>(to.y) - static_cast<std::uint32_t>(from.y));
  Prepared p;
  p.steps.push_back(MoveTo{from.x, from.y});
  append_press_steps(p.steps, *modifiers);
  p.steps.push_back(ButtonStep{MouseButton::left, Direction::press});
  for (int i = 1; i <= kDragMoves; ++i) {
    p.steps.push_back(PauseStep{kDragGapMs});
    if (i == kDragMoves) {
      p.steps.push_back(MoveTo{to.x, to.y});
      continue;
    }
    const double f = static_cast<double>(i) / kDragMoves;
    const auto x = static_cast<std::int64_t>(from.x) + nearest_i32(f * dx);
    const auto y = static_cast<std::int64_t>(from.y) + nearest_i32(f * dy);
    p.steps.push_back(MoveTo{saturate_i32(static_cast<double>(x)), saturate_i32(static_cast<double>(y))});
  }
  p.steps.push_back(ButtonStep{MouseButton::left, Direction::release});
  append_release_steps(p.steps, *modifiers);
  p.summary = fmt::format("dragged from {:.0f},{:.0f} to {:.0f},{:.0f}", (*start)->x, (*start)->y, (*end)->x,
                          (*end)->y);
  return p;
}

Result<Prepared> prepare_scroll(const ScreenControl& screen, std::string_view by, const JsonValue& request,
                                const std::optional<std::string>& text) {
  auto coordinate = read_point(request, "coordinate");
  if (!coordinate) return std::move(coordinate).error();
  auto modifiers = parse_modifiers(text);
  if (!modifiers) return std::move(modifiers).error();
  const std::int32_t amount = scroll_amount_param(request);
  const std::string direction = text_param(request, "scroll_direction").value_or("down");
  ScrollStep scroll;
  if (direction == "up") {
    scroll.dy = -amount;
  } else if (direction == "down") {
    scroll.dy = amount;
  } else if (direction == "left") {
    scroll.dx = -amount;
  } else if (direction == "right") {
    scroll.dx = amount;
  } else {
    return Error("scroll_direction is up, down, left or right");
  }
  auto point = target_point(screen, by, *coordinate);
  if (!point) return std::move(point).error();
  Prepared p;
  p.steps.push_back(MoveTo{point->x, point->y});
  append_press_steps(p.steps, *modifiers);
  p.steps.push_back(scroll);
  append_release_steps(p.steps, *modifiers);
  p.summary = fmt::format("scrolled {} {}{}", direction, amount, point_suffix(*coordinate));
  return p;
}

Task<Result<ActionOutcome>> mouse_button_action(std::shared_ptr<ScreenControl> screen, bool down,
                                                std::uint64_t epoch, StopSignal stop, BlockingPool& pool) {
  auto read = [screen] { return pointer_in_screen(*screen); };
  auto at = co_await on_pool(pool, std::move(read));
  if (!at) co_return std::move(at).error();
  const Direction direction = down ? Direction::press : Direction::release;
  std::vector<InputStep> steps{ButtonStep{MouseButton::left, direction}};
  auto done = co_await perform_steps(screen, std::move(steps), epoch, stop, pool);
  if (!done) {
    // A press that went out while control moved must not stay down unrecorded.
    if (down && control_epoch(*screen) != epoch) {
      std::vector<InputStep> release{ButtonStep{MouseButton::left, Direction::release}};
      co_await release_now(screen, std::move(release), pool);
    }
    co_return std::move(done).error();
  }
  screen->with_state([down](ScreenState& s) {
    release_left_button(s);
    if (down) s.held_buttons.push_back(MouseButton::left);
  });
  co_return summary_only(down ? "left mouse down" : "left mouse up");
}

Task<Result<ActionOutcome>> type_action(std::shared_ptr<ScreenControl> screen, const JsonValue& request,
                                        const std::optional<std::string>& text, std::uint64_t epoch,
                                        StopSignal stop, BlockingPool& pool) {
  if (!text) co_return Error("type needs text");
  const std::size_t n = utf8_count(*text);
  if (n > kMaxTypedChars) {
    co_return Error(fmt::format("that's {} characters; type at most {} at a time", n, kMaxTypedChars));
  }
  const std::vector<std::string> pieces = split_graphemes(*text);
  std::size_t typed = 0;
  for (const std::string& piece : pieces) {
    auto focus = [screen] { return own_window_focus_refusal(*screen); };
    auto refused = co_await on_pool(pool, std::move(focus));
    if (!refused) co_return std::move(refused).error();
    std::shared_ptr<DesktopBackend> desktop = screen->desktop();
    if (!desktop) co_return Error("screen control isn't available");
    auto expect = [desktop, &request] { return check_focus_expectation(request, *desktop); };
    auto expected = co_await on_pool(pool, std::move(expect));
    if (!expected) {
      if (typed == 0) co_return std::move(expected).error();
      co_return Error(fmt::format("{} (typed {} of {} characters before that)", expected.error().text, typed, n));
    }
    std::vector<InputStep> steps{TextStep{piece}};
    auto done = co_await perform_steps(screen, std::move(steps), epoch, stop, pool);
    if (!done) co_return Error(fmt::format("{} (typed {} of {} characters)", done.error().text, typed, n));
    typed += utf8_count(piece);
  }
  co_return summary_only(fmt::format("typed {} characters", n));
}

Result<std::vector<Key>> read_combo(const std::optional<std::string>& text) {
  if (!text) return Error("which key? (text)");
  return parse_key_combo(*text);
}

Task<Result<ActionOutcome>> key_action(std::shared_ptr<ScreenControl> screen, const JsonValue& request,
                                       const std::optional<std::string>& text, std::uint64_t epoch, StopSignal stop,
                                       BlockingPool& pool) {
  auto keys = read_combo(text);
  if (!keys) co_return std::move(keys).error();
  const std::uint32_t repeat = repeat_param(request);
  for (std::uint32_t i = 0; i < repeat; ++i) {
    // Before every repeat: a repeated tab may bring the app's own window to the front.
    auto check = [screen, &request] { return focus_checks(*screen, request); };
    auto refused = co_await on_pool(pool, std::move(check));
    if (!refused) co_return std::move(refused).error();
    std::vector<InputStep> steps = press_steps(*keys);
    append_release_steps(steps, *keys);
    auto done = co_await perform_steps(screen, std::move(steps), epoch, stop, pool);
    if (!done) co_return std::move(done).error();
  }
  co_return summary_only(repeat >= 2 ? fmt::format("key {} ×{}", *text, repeat) : fmt::format("key {}", *text));
}

Task<Result<ActionOutcome>> hold_key_action(std::shared_ptr<ScreenControl> screen, const JsonValue& request,
                                            const std::optional<std::string>& text, std::uint64_t epoch,
                                            StopSignal stop, BlockingPool& pool) {
  auto keys = read_combo(text);
  if (!keys) co_return std::move(keys).error();
  auto check = [screen, &request] { return focus_checks(*screen, request); };
  auto refused = co_await on_pool(pool, std::move(check));
  if (!refused) co_return std::move(refused).error();
  const double secs = duration_param(request, kHoldLimitSecs);

  auto pressed = co_await perform_steps(screen, press_steps(*keys), epoch, stop, pool);
  Result<void> held = Ok{};
  if (pressed) {
    const auto duration =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
    held = co_await pause_unless_taken_over(duration, screen, epoch, stop);
  }
  // Whatever the press or the pause gave, nothing stays down.
  co_await release_now(screen, release_steps(*keys), pool);
  if (!pressed) co_return std::move(pressed).error();
  if (!held) co_return std::move(held).error();
  co_return summary_only(fmt::format("held {} for {:.1f}s", *text, secs));
}

}  // namespace

std::string point_suffix(std::optional<PixelPoint> point) {
  if (!point) return " at the pointer";
  return fmt::format(" at {:.0f},{:.0f}", point->x, point->y);
}

std::string with_suffix(std::optional<std::string_view> text) {
  if (!text) return {};
  return fmt::format(" with {}", *text);
}

void release_left_button(ScreenState& state) { std::erase(state.held_buttons, MouseButton::left); }

Result<ScreenSpace> mapping_space(const ScreenControl& screen, std::string_view by) {
  if (auto last = last_space(screen, by)) return *last;
  std::shared_ptr<DesktopBackend> desktop = screen.desktop();
  if (!desktop) return Error("screen control isn't available");
  auto displays = desktop->displays();
  if (!displays) return std::move(displays).error();
  auto display = display_by_index(*displays, std::nullopt);
  if (!display) return std::move(display).error();
  const DisplayView view = display_views({*display}).front();
  ScreenSpace space;
  space.kind = ScreenTargetKind::display;
  space.display = display->index;
  space.area = display_bounds(*display);
  space.width = view.width;
  space.height = view.height;
  space.options.display = display->index;
  return space;
}

std::optional<std::int64_t> integer_param(const JsonValue& request, std::string_view key) {
  const JsonValue* v = request.find(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  switch (v->number_form()) {
    case NumberForm::unsigned_integer:
      return static_cast<std::int64_t>(
          std::min<std::uint64_t>(v->as_unsigned(), std::numeric_limits<std::int64_t>::max()));
    case NumberForm::negative_integer:
      return v->as_negative();
    case NumberForm::fraction:
      return std::nullopt;
  }
  return std::nullopt;
}

double duration_param(const JsonValue& request, double limit, double fallback) {
  const JsonValue* v = request.find("duration");
  const double secs = (v != nullptr && v->is_number()) ? v->as_double() : fallback;
  if (std::isnan(secs) || secs < 0) return 0;
  return std::min(secs, limit);
}

std::uint32_t repeat_param(const JsonValue& request) {
  const std::optional<std::int64_t> n = integer_param(request, "repeat");
  if (!n || *n <= 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(*n, 100));
}

std::int32_t scroll_amount_param(const JsonValue& request) {
  const std::optional<std::int64_t> n = integer_param(request, "scroll_amount");
  if (!n) return 3;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(*n, 1, 50));
}

Task<Result<void>> perform_steps(std::shared_ptr<ScreenControl> screen, std::vector<InputStep> steps,
                                 std::uint64_t epoch, StopSignal stop, BlockingPool& pool) {
  if (control_epoch(*screen) != epoch) co_return Error(interrupted_now(*screen));
  if (stop.stopped()) co_return Error("stopped on the computer");
  std::shared_ptr<DesktopBackend> desktop = screen->desktop();
  if (!desktop) co_return Error("screen control isn't available");
  auto job = [desktop, steps = std::move(steps)]() mutable { return desktop->input(std::move(steps)); };
  Result<void> done = co_await on_pool(pool, std::move(job));
  // A takeover stops the job partway; that failure reads as the takeover it was.
  if (control_epoch(*screen) != epoch) co_return Error(interrupted_now(*screen));
  if (!done) co_return done;
  if (stop.stopped()) co_return Error("stopped on the computer");
  co_return Ok{};
}

Task<Result<ActionOutcome>> run_action(std::shared_ptr<ScreenControl> screen, std::string by, std::string action,
                                       JsonValue request, std::uint64_t epoch, StopSignal stop, BlockingPool& pool) {
  const std::optional<std::string> text = text_param(request, "text");
  if (action == "screenshot") co_return co_await screenshot_action(screen, by, request, pool);
  if (action == "zoom") co_return co_await zoom_action(screen, by, request, pool);
  if (action == "cursor_position") co_return co_await cursor_action(screen, by, pool);
  if (action == "windows") co_return co_await windows_action(screen, by, pool);
  if (action == "displays") co_return co_await displays_action(screen, pool);
  if (action == "wait") co_return co_await wait_action(screen, request, epoch, stop);
  if (action == "mouse_move") {
    auto prepare = [screen, by, &request] { return prepare_move(*screen, by, request); };
    co_return co_await prepare_and_perform(screen, epoch, stop, pool, std::move(prepare));
  }
  if (action == "left_click" || action == "right_click" || action == "middle_click" || action == "double_click" ||
      action == "triple_click") {
    auto prepare = [screen, by, &action, &request, &text] { return prepare_click(*screen, by, action, request, text); };
    co_return co_await prepare_and_perform(screen, epoch, stop, pool, std::move(prepare));
  }
  if (action == "left_click_drag") {
    auto prepare = [screen, by, &request, &text] { return prepare_drag(*screen, by, request, text); };
    co_return co_await prepare_and_perform(screen, epoch, stop, pool, std::move(prepare));
  }
  if (action == "left_mouse_down") co_return co_await mouse_button_action(screen, true, epoch, stop, pool);
  if (action == "left_mouse_up") co_return co_await mouse_button_action(screen, false, epoch, stop, pool);
  if (action == "scroll") {
    auto prepare = [screen, by, &request, &text] { return prepare_scroll(*screen, by, request, text); };
    co_return co_await prepare_and_perform(screen, epoch, stop, pool, std::move(prepare));
  }
  if (action == "type") co_return co_await type_action(screen, request, text, epoch, stop, pool);
  if (action == "key") co_return co_await key_action(screen, request, text, epoch, stop, pool);
  if (action == "hold_key") co_return co_await hold_key_action(screen, request, text, epoch, stop, pool);
  co_return Error(unknown_action_text(action));
}

RunAction computer_use_actions(BlockingPool& pool) {
  return [&pool](std::shared_ptr<ScreenControl> screen, std::string by, std::string action, JsonValue request,
                 std::uint64_t epoch, StopSignal stop) {
    return run_action(std::move(screen), std::move(by), std::move(action), std::move(request), epoch,
                      std::move(stop), pool);
  };
}

}  // namespace marn
