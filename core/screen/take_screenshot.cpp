#include "core/screen/take_screenshot.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/base/async/blocking.hpp"
#include "core/screen/display_views.hpp"
#include "core/screen/encode.hpp"
#include "core/screen/geometry.hpp"
#include "core/screen/save_screenshot.hpp"
#include "core/screen/screen_control.hpp"

namespace marn {

namespace {

// Runs a backend call on the pool; a call that threw or was dropped gives its text.
template <class F>
Task<decltype(std::declval<F&>()())> on_pool(BlockingPool& pool, F fn) {
  try {
    co_return co_await run_blocking(pool, std::move(fn));
  } catch (const std::exception& e) {
    co_return Error(fmt::format("couldn't capture the screen: {}", e.what()));
  }
}

struct Choice {
  DisplayInfo display;
  DesktopRect area;
};

Result<Choice> choose(const ScreenshotOptions& options, const std::vector<DisplayInfo>& displays,
                      DesktopBackend& desktop) {
  if (options.target == ScreenTargetKind::display) {
    auto d = display_by_index(displays, options.display);
    if (!d) return std::move(d).error();
    return Choice{*d, display_bounds(*d)};
  }
  auto windows = desktop.windows();
  if (!windows) return std::move(windows).error();
  const WindowInfo* window = nullptr;
  for (const auto& w : *windows) {
    if (w.id == options.window) {
      window = &w;
      break;
    }
  }
  if (window == nullptr) return Error(fmt::format("no window {} (list them with the windows action)", options.window));
  if (window->minimized) return Error(fmt::format("window {} is minimized", options.window));
  const DesktopRect rect{window->x, window->y, window->width, window->height};
  std::optional<DisplayInfo> display =
      display_at(displays, window->x + window->width * 0.5, window->y + window->height * 0.5);
  if (!display) {
    // The centre can fall in a corner no display covers (monitors of unequal height).
    for (const auto& d : displays) {
      if (intersect_rects(display_bounds(d), rect)) {
        display = d;
        break;
      }
    }
  }
  if (!display) return Error("that window isn't on any display");
  auto area = clip_rect(display_bounds(*display), rect);
  if (!area) return Error("that window isn't on screen");
  return Choice{*display, *area};
}

}  // namespace

Task<Result<RgbaImage>> capture_blocking(BlockingPool& pool, ScreenControl& screen, DisplayInfo display) {
  std::shared_ptr<DesktopBackend> desktop = screen.desktop();
  if (!desktop) co_return Error("screen control isn't available");
  auto job = [desktop, display = std::move(display)] { return desktop->capture(display); };
  co_return co_await on_pool(pool, std::move(job));
}

Task<Result<ScreenshotImage>> take_screenshot(ScreenshotOptions options, ScreenControl& screen, std::string by,
                                              BlockingPool& pool) {
  std::shared_ptr<DesktopBackend> desktop = screen.desktop();
  if (!desktop) co_return Error("screen control isn't available");

  // A local, not a temporary inside co_await: g++ 12 mishandles those.
  auto list_and_capture = [desktop, options]() -> Result<std::pair<Choice, RgbaImage>> {
    auto displays = desktop->displays();
    if (!displays) return std::move(displays).error();
    auto choice = choose(options, *displays, *desktop);
    if (!choice) return std::move(choice).error();
    auto image = desktop->capture(choice->display);
    if (!image) return std::move(image).error();
    return std::pair{std::move(*choice), std::move(*image)};
  };
  auto listed = co_await on_pool(pool, std::move(list_and_capture));
  if (!listed) co_return std::move(listed).error();
  auto [choice, capture] = std::move(*listed);

  const PixelRect crop = rect_to_pixels(display_bounds(choice.display), capture.width, capture.height, choice.area);
  const auto [width, height] = fit_size(options.max_pixels, options.max_long_edge, crop.width, crop.height);
  auto bytes = co_await encode_blocking(pool, std::move(capture), crop, width, height, options.jpeg, options.quality);
  if (!bytes) co_return std::move(bytes).error();

  ScreenshotImage shot;
  shot.space.kind = options.target;
  shot.space.window = options.target == ScreenTargetKind::window ? options.window : 0;
  shot.space.display = choice.display.index;
  shot.space.area = choice.area;
  shot.space.width = width;
  shot.space.height = height;
  shot.space.options = options;
  shot.width = width;
  shot.height = height;
  shot.jpeg = options.jpeg;
  shot.bytes = std::move(*bytes);
  screen.with_state([&](ScreenState& s) { s.last_space[by] = shot.space; });

  auto save = [folder = screen.screens(), ext = options.jpeg ? "jpg" : "png", bytes = shot.bytes,
               clock = &screen.clock()] {
    return save_screenshot(folder, ext, bytes, *clock);
  };
  try {
    shot.saved = co_await run_blocking(pool, std::move(save));
  } catch (const std::exception&) {
    // The picture is good without its copy.
  }
  co_return shot;
}

}  // namespace marn
