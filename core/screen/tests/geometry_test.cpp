#include "core/screen/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/screen/display_views.hpp"
#include "core/screen/screenshot_options.hpp"

namespace marn {
namespace {

JsonValue parse(const char* text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JsonValue{};
}

TEST(Geometry, FitSize) {
  struct Case {
    const char* name;
    std::uint64_t pixels;
    std::uint32_t edge, w, h, want_w, want_h;
  };
  const Case cases[] = {
      {"a Retina display", 1150000, 1568, 2880, 1800, 1356, 847},
      {"small enough already", 1150000, 1568, 1000, 500, 1000, 500},
      {"nothing", 1150000, 1568, 0, 0, 1, 1},
      {"one side 0 stays unscaled", 1150000, 1568, 5000, 0, 5000, 1},
      {"the long edge binds", 3750000, 200, 4000, 10, 200, 1},  // 10 × 0.05 floors to 0, raised to 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_size(c.pixels, c.edge, c.w, c.h), (std::pair{c.want_w, c.want_h}));
  }
}

TEST(Geometry, RectToPixels) {
  const DesktopRect display{100, 0, 1440, 900};
  struct Case {
    const char* name;
    DesktopRect rect;
    PixelRect want;
  };
  const Case cases[] = {
      {"the whole display at 2x", {100, 0, 1440, 900}, {0, 0, 2880, 1800}},
      {"a fraction touches whole pixels", {100.3, 0.2, 10.1, 10.1}, {0, 0, 21, 21}},
      // Entirely right of the area: the last column, one wide.
      {"right of the area", {2000, 0, 50, 50}, {2879, 0, 1, 100}},
      {"left of the area", {-500, 0, 50, 50}, {0, 0, 1, 100}},
      {"NaN", {std::nan(""), 0, 10, 10}, {0, 0, 1, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rect_to_pixels(display, 2880, 1800, c.rect), c.want);
  }
  EXPECT_EQ(rect_to_pixels(display, 0, 0, display), (PixelRect{0, 0, 1, 1}));  // nothing to divide
}

TEST(Geometry, ChoosingADisplay) {
  const std::vector<DisplayInfo> displays = {
      {"Left", 0, 0, 0, 1920, 1080, 1, false},
      {"Right", 1, 1920, 0, 1280, 1024, 1, true},
  };
  EXPECT_EQ(display_by_index({}, std::nullopt).error().text, "no displays found");
  EXPECT_EQ(display_by_index(displays, 5).error().text, "there's no display 5 (there are 2)");
  EXPECT_EQ(display_by_index(displays, 0)->name, "Left");
  EXPECT_EQ(display_by_index(displays, std::nullopt)->name, "Right");  // the primary

  EXPECT_EQ(display_at(displays, 1920, 0)->name, "Right");  // a left edge belongs to the display
  EXPECT_EQ(display_at(displays, 1919.5, 1079.5)->name, "Left");
  EXPECT_FALSE(display_at(displays, 3200, 0));   // a right edge does not
  EXPECT_FALSE(display_at(displays, 2000, 1024));  // nor a bottom edge
}

TEST(Geometry, IntersectRects) {
  const DesktopRect bounds{0, 0, 100, 100};
  EXPECT_EQ(intersect_rects(bounds, {50, 50, 100, 100}), (DesktopRect{50, 50, 50, 50}));
  EXPECT_FALSE(intersect_rects(bounds, {100, 0, 10, 10}));  // touching is not overlapping
  EXPECT_FALSE(intersect_rects(bounds, {10, 10, 0, 5}));
  // A NaN of the rect gives the bounds' edge.
  EXPECT_EQ(intersect_rects(bounds, {std::nan(""), 20, std::nan(""), 10}), (DesktopRect{0, 20, 100, 10}));
}

TEST(Geometry, PointsAndPixels) {
  ScreenSpace space;
  space.area = {100, 50, 200, 100};
  space.width = 400;
  space.height = 200;
  EXPECT_EQ(points_to_pixels(space, 100, 50), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(points_to_pixels(space, 299, 149), (std::pair<std::int64_t, std::int64_t>{398, 198}));
  EXPECT_FALSE(points_to_pixels(space, 300, 60));  // the right edge is outside
  EXPECT_FALSE(points_to_pixels(space, 99, 60));

  auto r = region_to_points(space, {0, 0, 200, 100});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (DesktopRect{100, 50, 100, 50}));
  EXPECT_EQ(region_to_points(space, {-50, -50, 1000, 1000}).value(), space.area);  // clamped
  EXPECT_EQ(region_to_points(space, {10, 10, 10, 20}).error().text,
            "a region is [x0, y0, x1, y1] with x1 > x0 and y1 > y0");
  EXPECT_EQ(region_to_points(space, {500, 10, 600, 20}).error().text, "that region is outside the screenshot");
}

TEST(Geometry, Texts) {
  ScreenshotImage shot;
  shot.space.display = 1;
  shot.width = 1356;
  shot.height = 847;
  shot.bytes.resize(2048);
  EXPECT_EQ(describe_screenshot(shot), "display 1 1356\u00d7847 png (2.0 KB)");
  shot.space.kind = ScreenTargetKind::window;
  shot.space.window = 77;
  shot.jpeg = true;
  EXPECT_EQ(describe_screenshot(shot), "window 77 1356\u00d7847 jpg (2.0 KB)");

  const DisplayView main{0, "Built-in", 1568, 980, true};
  EXPECT_EQ(display_line(main), "display 0: Built-in (1568\u00d7980 screenshots), main");
  EXPECT_EQ(display_line(DisplayView{1, "HDMI-1", 1280, 720, false}), "display 1: HDMI-1 (1280\u00d7720 screenshots)");
  EXPECT_EQ(displays_json({main}).dump(),
            R"([{"height":980,"index":0,"name":"Built-in","primary":true,"width":1568}])");
}

TEST(Geometry, DisplayViewsRoundHalvesAwayFromZero) {
  // 1000.5 × 1 = 1000.5 pixels: half rounds up; 999.4 rounds down.
  const std::vector<DisplayInfo> displays = {{"A", 0, 0, 0, 1000.5, 999.4, 1.0f, true}};
  const auto views = display_views(displays);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].width, 1001u);
  EXPECT_EQ(views[0].height, 999u);
}

TEST(ScreenshotOptions, ReadingARequest) {
  ScreenshotOptions base;
  base.max_long_edge = 800;
  base.max_pixels = 500000;
  base.jpeg = true;
  base.quality = 50;
  base.target = ScreenTargetKind::window;
  base.window = 9;

  struct Case {
    const char* name;
    const char* request;
    const char* error;  // null: expect success
    ScreenTargetKind target;
    std::uint64_t display;
    std::uint32_t window;
  };
  const Case cases[] = {
      {"nothing keeps the base", R"({})", nullptr, ScreenTargetKind::window, 0, 9},
      {"display 1, window null", R"({"display":1,"window":null})", nullptr, ScreenTargetKind::display, 1, 9},
      {"a window beats the display", R"({"display":1,"window":77})", nullptr, ScreenTargetKind::window, 0, 77},
      {"a fractional display is ignored", R"({"display":1.0})", nullptr, ScreenTargetKind::window, 0, 9},
      {"the largest id", R"({"window":4294967295})", nullptr, ScreenTargetKind::window, 0, 4294967295u},
      // Cut to 32 bits this would name another window.
      {"an id above 32 bits", R"({"window":4294967296})", "window is an id from the windows action",
       ScreenTargetKind::window, 0, 0},
      {"a negative window", R"({"window":-3})", "window is an id", ScreenTargetKind::window, 0, 0},
      {"a fractional window", R"({"window":2.5})", "window is an id", ScreenTargetKind::window, 0, 0},
      // Written as a fraction, 1.0 is no id.
      {"a window of 1.0", R"({"window":1.0})", "window is an id from the windows action", ScreenTargetKind::window, 0,
       0},
      {"a text window", R"({"window":"77"})", "window is an id from the windows action", ScreenTargetKind::window, 0,
       0},
      {"format in capitals", R"({"format":"PNG"})", "format is png or jpeg", ScreenTargetKind::window, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = screenshot_options(parse(c.request), base);
    if (c.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->target, c.target);
    if (c.target == ScreenTargetKind::display) {
      EXPECT_EQ(got->display, c.display);
    }
    EXPECT_EQ(got->window, c.window);
  }
}

TEST(ScreenshotOptions, LimitsFormatAndQuality) {
  ScreenshotOptions base;
  base.max_long_edge = 800;
  base.max_pixels = 500000;
  // Either limit replaces both: the long edge returns to its default.
  auto got = screenshot_options(parse(R"({"maxPixels":10})"), base);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->max_pixels, 40000u);
  EXPECT_EQ(got->max_long_edge, 1568u);
  got = screenshot_options(parse(R"({"maxLongEdge":99999,"maxPixels":1e9})"), base);
  EXPECT_EQ(got->max_long_edge, 2576u);
  EXPECT_EQ(got->max_pixels, 1150000u);  // 1e9 is written as a fraction
  got = screenshot_options(parse(R"({"format":5,"quality":100})"), base);
  EXPECT_FALSE(got->jpeg);  // a non-text format is ignored
  EXPECT_EQ(got->quality, 95);
  got = screenshot_options(parse(R"({"format":"jpg","quality":1})"), std::nullopt);
  EXPECT_TRUE(got->jpeg);
  EXPECT_EQ(got->quality, 30);
  EXPECT_EQ(screenshot_options(parse("[1]"), base)->max_long_edge, 800u);  // not an object: the base
}

}  // namespace
}  // namespace marn
