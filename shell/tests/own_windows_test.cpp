#include "shell/own_windows.hpp"

#include <gtest/gtest.h>

#include "shell/tests/fake_desktop.hpp"

namespace marn {
namespace {

WindowFacts shown(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::optional<double> scale = 1.0) {
  WindowFacts f;
  f.visible = true;
  f.minimized = false;
  f.x = x;
  f.y = y;
  f.width = w;
  f.height = h;
  f.scale = scale;
  f.focused = false;
  return f;
}

TEST(WindowRect, EachQueryAsTheWindowSystemAnswersIt) {
  struct Case {
    const char* name;
    WindowFacts facts;
    std::optional<DesktopRect> rect;
  };
  auto with = [](WindowFacts f, auto change) {
    change(f);
    return f;
  };
  const Case cases[] = {
      {"scale 2", shown(200, 100, 800, 1360, 2.0), DesktopRect{100, 50, 400, 680}},
      {"left of the main display", shown(-1920, 0, 400, 680), DesktopRect{-1920, 0, 400, 680}},
      {"hidden", with(shown(0, 0, 10, 10), [](auto& f) { f.visible = false; }), std::nullopt},
      {"visibility unknown", with(shown(0, 0, 10, 10), [](auto& f) { f.visible.reset(); }), std::nullopt},
      {"minimized", with(shown(0, 0, 10, 10), [](auto& f) { f.minimized = true; }), std::nullopt},
      {"minimized unknown", with(shown(5, 6, 10, 10), [](auto& f) { f.minimized.reset(); }), DesktopRect{5, 6, 10, 10}},
      {"position unknown", with(shown(0, 0, 10, 10), [](auto& f) { f.y.reset(); }), std::nullopt},
      {"size unknown", with(shown(0, 0, 10, 10), [](auto& f) { f.width.reset(); }), std::nullopt},
      {"scale unknown", shown(200, 100, 800, 1360, std::nullopt), DesktopRect{200, 100, 800, 1360}},
      // A scale of 0 would make infinities that cover nothing sensible.
      {"scale zero", shown(200, 100, 800, 1360, 0.0), DesktopRect{200, 100, 800, 1360}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_rect(c.facts), c.rect);
  }
}

TEST(ShellOwnWindows, MainThenThePillNeverTheBorders) {
  FakeShellDesktop desktop;
  ShellOwnWindows own(desktop);
  EXPECT_TRUE(own.own_window_rects().empty());
  EXPECT_FALSE(own.app_has_focus());

  for (const char* label : {"screen-pill", "screen-border-0", "main"}) {
    WindowSettings s;
    s.label = label;
    ASSERT_TRUE(desktop.create_window(s));
  }
  // Made, but nothing known of them yet: no rectangle.
  EXPECT_TRUE(own.own_window_rects().empty());

  desktop.set_window_facts("screen-pill", shown(10, 20, 300, 40));
  auto border = shown(0, 0, 1920, 1080);
  border.focused = true;
  desktop.set_window_facts("screen-border-0", border);
  desktop.set_window_facts("main", shown(200, 100, 800, 1360, 2.0));
  EXPECT_EQ(own.own_window_rects(), (std::vector<DesktopRect>{{100, 50, 400, 680}, {10, 20, 300, 40}}));
  EXPECT_FALSE(own.app_has_focus()) << "focus in a border frame is not the app's";

  auto hidden = shown(200, 100, 800, 1360, 2.0);
  hidden.visible = false;
  hidden.focused = true;  // a hidden window that still says it has focus
  desktop.set_window_facts("main", hidden);
  EXPECT_EQ(own.own_window_rects(), (std::vector<DesktopRect>{{10, 20, 300, 40}}));
  EXPECT_TRUE(own.app_has_focus());

  auto pill = shown(10, 20, 300, 40);
  pill.focused.reset();  // unknown counts as not focused
  desktop.set_window_facts("screen-pill", pill);
  hidden.focused = false;
  desktop.set_window_facts("main", hidden);
  EXPECT_FALSE(own.app_has_focus());
}

}  // namespace
}  // namespace marn
