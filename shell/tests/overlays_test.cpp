#include "shell/overlays.hpp"

#include <gtest/gtest.h>

#include <array>

#include "core/base/async/runtime.hpp"
#include "shell/tests/fake_desktop.hpp"

namespace marn {
namespace {

using Rect = std::array<double, 4>;

struct Rig {
  FakeShellDesktop desktop;
  Runtime rt{1};
  App app{desktop, rt};

  explicit Rig(std::vector<Monitor> monitors) { desktop.set_monitors(std::move(monitors)); }
  Rect made_at(const std::string& label) {
    auto w = desktop.window(label);
    if (!w) return {-1, -1, -1, -1};
    const WindowSettings& s = w->settings;
    return {s.x.value_or(-1), s.y.value_or(-1), s.width, s.height};
  }
  std::vector<std::string> live() { return desktop.window_labels(); }
};

TEST(Overlays, AFramePerDisplayAndTheBarOnThePrimary) {
  // Monitors are logical: the second is a 2880 × 1800 panel at scale 2.
  Rig rig({Monitor{0, 0, 1920, 1080, 1, false}, Monitor{1920, 0, 1440, 900, 2, true}});
  show_overlays(rig.app);
  EXPECT_EQ(rig.live(), (std::vector<std::string>{"screen-border-0", "screen-border-1", "screen-pill"}));

  for (auto [label, rect] : {std::pair{"screen-border-0", Rect{0, 0, 1920, 1080}},
                             std::pair{"screen-border-1", Rect{1920, 0, 1440, 900}}}) {
    SCOPED_TRACE(label);
    auto w = rig.desktop.window(label);
    ASSERT_TRUE(w);
    EXPECT_EQ(rig.made_at(label), rect);
    // Asserted again in logical pixels, never the physical size.
    EXPECT_EQ(w->rect, rect);
    const WindowSettings& s = w->settings;
    EXPECT_EQ(s.url, "overlay.html#border");
    EXPECT_EQ(s.title, "Vantrel Marn: screen control");
    EXPECT_FALSE(s.decorations);
    EXPECT_FALSE(s.resizable);
    EXPECT_FALSE(s.focus);
    EXPECT_FALSE(s.focusable);
    EXPECT_TRUE(s.transparent);
    EXPECT_TRUE(s.always_on_top);
    EXPECT_TRUE(s.visible_on_all_workspaces);
    EXPECT_TRUE(s.visible);
  }

  auto pill = rig.desktop.window("screen-pill");
  ASSERT_TRUE(pill);
  EXPECT_EQ(rig.made_at("screen-pill"), (Rect{1920 + 440, 34, 560, 64}));
  const WindowSettings& s = pill->settings;
  EXPECT_EQ(s.url, "overlay.html#pill");
  EXPECT_EQ(s.title, "Vantrel Marn: Stop screen control");
  EXPECT_FALSE(s.decorations);
  EXPECT_FALSE(s.resizable);
  EXPECT_FALSE(s.focus);
  EXPECT_TRUE(s.focusable);
  EXPECT_FALSE(s.transparent);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_TRUE(s.visible_on_all_workspaces);

  std::vector<std::tuple<std::string, bool, int>> overlays;
  for (auto& o : rig.desktop.overlays()) overlays.emplace_back(o.label, o.ring, o.ring_px);
  EXPECT_EQ(overlays, (std::vector<std::tuple<std::string, bool, int>>{
                          {"screen-border-0", true, 6}, {"screen-border-1", true, 6}, {"screen-pill", false, 0}}));
}

TEST(Overlays, WhereTheBarGoes) {
  struct Case {
    const char* name;
    std::vector<Monitor> monitors;
    double x, y;
  };
  const Case cases[] = {
      {"a 2880 × 1800 display at scale 2", {Monitor{0, 0, 1440, 900, 2, true}}, 440, 34},
      {"no primary: the first", {Monitor{100, 50, 1000, 700, 1, false}, Monitor{1100, 0, 1920, 1080, 1, false}}, 320, 84},
      {"the primary where it is", {Monitor{0, 0, 1920, 1080, 1, false}, Monitor{-1280, -200, 1280, 1024, 1, true}},
       -920, -166},
      {"an odd width", {Monitor{0, 0, 1365, 768, 1, true}}, 402.5, 34},
      {"no display at all", {}, 200, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.monitors);
    show_overlays(rig.app);
    EXPECT_EQ(rig.made_at("screen-pill"), (Rect{c.x, c.y, 560, 64}));
    EXPECT_EQ(rig.live().size(), c.monitors.size() + 1);
  }
}

TEST(Overlays, WindowsThatExistAreLeftAlone) {
  Rig rig({Monitor{0, 0, 1920, 1080, 1, true}, Monitor{1920, 0, 1280, 1024, 1, false}});
  show_overlays(rig.app);
  // The first display moves; its frame from before stays where it was, as does the bar.
  rig.desktop.set_monitors(std::vector<Monitor>{Monitor{500, 0, 1920, 1080, 1, true}, Monitor{1920, 0, 1280, 1024, 1, false},
                                                Monitor{0, 1080, 800, 600, 1, false}});
  ASSERT_TRUE(rig.desktop.destroy_window("screen-border-1"));
  const auto before = rig.desktop.calls().size();
  show_overlays(rig.app);
  const auto calls = rig.desktop.calls();
  const std::vector<std::string> after(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
  EXPECT_EQ(after, (std::vector<std::string>{"create_window screen-border-1", "set_window_rect screen-border-1",
                                             "make_overlay screen-border-1", "create_window screen-border-2",
                                             "set_window_rect screen-border-2", "make_overlay screen-border-2"}));
  EXPECT_EQ(rig.made_at("screen-border-0"), (Rect{0, 0, 1920, 1080}));
}

TEST(Overlays, NoDisplayListMeansNoWindow) {
  Rig rig({});
  rig.desktop.set_monitors(Error("no display to ask"));
  ::testing::internal::CaptureStderr();
  show_overlays(rig.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "vantrel-marn: screen overlays: no display to ask\n");
  EXPECT_TRUE(rig.live().empty());
}

TEST(Overlays, HideTakesDownOnlyTheOverlays) {
  Rig rig({Monitor{0, 0, 1920, 1080, 1, true}, Monitor{1920, 0, 1280, 1024, 1, false}});
  WindowSettings main;
  ASSERT_TRUE(rig.desktop.create_window(main));
  WindowSettings lookalike;
  lookalike.label = "screen-borders";
  ASSERT_TRUE(rig.desktop.create_window(lookalike));
  show_overlays(rig.app);
  hide_overlays(rig.app);
  EXPECT_EQ(rig.live(), (std::vector<std::string>{"main", "screen-borders"}));
  // Nothing left to take down is no failure.
  hide_overlays(rig.app);
  EXPECT_EQ(rig.live().size(), 2u);
}

}  // namespace
}  // namespace marn
