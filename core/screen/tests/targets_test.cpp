#include "core/screen/targets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/screen/fake_desktop.hpp"
#include "core/screen/fake_own_windows.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using testing::TempDir;

struct Fixture {
  TempDir dir;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeOwnWindows> own = std::make_shared<FakeOwnWindows>();
  ScreenControl screen{ActivityLog::in(dir.path()), dir / "screens", desktop};

  Fixture() { screen.set_own_windows(own); }
};

JsonValue json(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : JsonValue();
}

ScreenSpace space(double x, double y, double w, double h, std::uint32_t pw, std::uint32_t ph) {
  ScreenSpace s;
  s.area = DesktopRect{x, y, w, h};
  s.width = pw;
  s.height = ph;
  return s;
}

TEST(ReadPoint, ReadsTwoNumbersAndNamesWhatIsWrong) {
  struct Case {
    const char* name;
    const char* request;
    std::optional<PixelPoint> point;
    const char* error;
  };
  const Case cases[] = {
      {"integers", R"({"coordinate": [10, 20]})", PixelPoint{10, 20}, nullptr},
      {"fractions", R"({"coordinate": [10.5, -2.25]})", PixelPoint{10.5, -2.25}, nullptr},
      {"missing", R"({"other": [1, 2]})", std::nullopt, nullptr},
      {"null", R"({"coordinate": null})", std::nullopt, nullptr},
      {"request no object", R"([1, 2])", std::nullopt, nullptr},
      // Two elements, but not both numbers.
      {"a text element", R"({"coordinate": [1, "2"]})", std::nullopt, "coordinates are numbers"},
      {"a null element", R"({"coordinate": [null, 2]})", std::nullopt, "coordinates are numbers"},
      // Not a pair at all.
      {"three elements", R"({"coordinate": [1, 2, 3]})", std::nullopt, "coordinate is [x, y]"},
      {"an object", R"({"coordinate": {"x": 1, "y": 2}})", std::nullopt, "coordinate is [x, y]"},
      {"a text", R"({"coordinate": "1,2"})", std::nullopt, "coordinate is [x, y]"},
      {"one element", R"({"coordinate": [1]})", std::nullopt, "coordinate is [x, y]"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = read_point(json(row.request), "coordinate");
    if (row.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, row.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, row.point);
    }
  }
  auto other_key = read_point(json(R"({"start_coordinate": 5})"), "start_coordinate");
  ASSERT_FALSE(other_key.ok());
  EXPECT_EQ(other_key.error().text, "start_coordinate is [x, y]");
}

TEST(ScreenshotPoint, MapsThePixelCentreAndRefusesOutside) {
  Fixture f;
  const ScreenSpace retina = space(0, 0, 2560, 1600, 1280, 800);
  const ScreenSpace second = space(-1920, 100, 1920, 1080, 1280, 720);
  const ScreenSpace hidpi = space(0, 0, 1356, 847, 2560, 1600);
  struct Case {
    const char* name;
    ScreenSpace space;
    PixelPoint point;
    std::optional<PointerPosition> at;
    const char* error;
  };
  const Case cases[] = {
      {"first pixel", retina, {0, 0}, PointerPosition{1, 1}, nullptr},
      {"inner pixel", retina, {10, 20}, PointerPosition{21, 41}, nullptr},
      {"just inside the right edge", retina, {1279.9, 0}, PointerPosition{2560, 1}, nullptr},
      {"a display left of the origin", second, {0, 0}, PointerPosition{-1920, 100}, nullptr},
      {"more pixels than points", hidpi, {2559, 1599}, PointerPosition{1355, 846}, nullptr},
      {"more pixels than points, inner", hidpi, {100, 50}, PointerPosition{53, 26}, nullptr},
      {"the right edge", retina, {1280, 0}, std::nullopt,
       "(1280, 0) is outside the screenshot (1280×800); coordinates are in the last screenshot's pixels"},
      {"left of the first pixel", retina, {-0.5, 3}, std::nullopt,
       "(-0.5, 3) is outside the screenshot (1280×800); coordinates are in the last screenshot's pixels"},
      {"below", retina, {12.5, 800}, std::nullopt,
       "(12.5, 800) is outside the screenshot (1280×800); coordinates are in the last screenshot's pixels"},
      // Large values stay in fixed notation.
      {"huge", retina, {1e21, 0}, std::nullopt,
       "(1000000000000000000000, 0) is outside the screenshot (1280×800); coordinates are in the last "
       "screenshot's pixels"},
      {"empty screenshot", space(0, 0, 10, 10, 0, 0), {0, 0}, std::nullopt,
       "(0, 0) is outside the screenshot (0×0); coordinates are in the last screenshot's pixels"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = screenshot_point(f.screen, row.space, row.point);
    if (row.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, row.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, row.at);
    }
  }
  auto none = screenshot_point(f.screen, retina, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // An area far beyond 32 bits saturates instead of wrapping.
  auto far = screenshot_point(f.screen, space(3e9, -3e9, 10, 10, 10, 10), PixelPoint{0, 0});
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(**far, (PointerPosition{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}));
}

TEST(SaturateI32, TruncatesSaturatesAndZeroesNaN) {
  EXPECT_EQ(saturate_i32(12.9), 12);
  EXPECT_EQ(saturate_i32(-12.9), -12);
  EXPECT_EQ(saturate_i32(std::nan("")), 0);
  EXPECT_EQ(saturate_i32(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_i32(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturate_i32(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::max());
}

const char* const kOwnWindow =
    "that's Vantrel Marn's own window; Yeb can't click or scroll there (only the person can)";

TEST(OwnWindowRefusal, IsHalfOpenOnThePixelCentre) {
  Fixture f;
  f.own->set_rects({DesktopRect{100, 100, 50, 40}, DesktopRect{-300, 0, 100.5, 10}});
  struct Case { const char* name; PointerPosition at; bool refused; };
  const Case cases[] = {
      {"top left pixel", {100, 100}, true},
      {"last pixel inside", {149, 139}, true},
      {"on the right edge", {150, 120}, false},  // the right edge belongs to the next pixel
      {"on the bottom edge", {120, 140}, false},
      {"left of it", {99, 120}, false},
      {"a window left of the origin", {-300, 5}, true},
      // The window ends at -199.5, exactly the centre of pixel -200.
      {"at a fractional right edge", {-200, 5}, false},
      {"just before a fractional right edge", {-201, 5}, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = own_window_refusal(f.screen, row.at);
    EXPECT_EQ(!got.ok(), row.refused);
    if (!got.ok()) {
      EXPECT_EQ(got.error().text, kOwnWindow);
    }
  }
  // A pixel of a screenshot that lands on the window is refused before any input.
  auto aimed = screenshot_point(f.screen, space(0, 0, 200, 200, 200, 200), PixelPoint{120, 120});
  ASSERT_FALSE(aimed.ok());
  EXPECT_EQ(aimed.error().text, kOwnWindow);
}

TEST(OwnWindowRefusal, NothingIsRefusedWithoutAProvider) {
  Fixture f;
  f.own->set_rects({DesktopRect{0, 0, 5000, 5000}});
  f.own->set_focus(true);
  f.screen.set_own_windows(nullptr);
  EXPECT_TRUE(own_window_refusal(f.screen, {10, 10}).ok());
  EXPECT_TRUE(own_window_focus_refusal(f.screen).ok());
  EXPECT_EQ(f.own->rect_calls(), 0);
  EXPECT_EQ(f.own->focus_calls(), 0);
}

// A provider that registers another provider while it answers: the slot's lock is not held
// during the call, or this would deadlock.
class ReentrantOwnWindows final : public OwnWindows {
 public:
  explicit ReentrantOwnWindows(ScreenControl& screen) : screen_(screen) {}
  std::vector<DesktopRect> own_window_rects() override {
    screen_.set_own_windows(std::make_shared<FakeOwnWindows>());
    return {DesktopRect{0, 0, 10, 10}};
  }
  bool app_has_focus() override {
    screen_.set_own_windows(nullptr);
    return true;
  }

 private:
  ScreenControl& screen_;
};

TEST(OwnWindowRefusal, AsksTheProviderOutsideTheSlotLock) {
  Fixture f;
  f.screen.set_own_windows(std::make_shared<ReentrantOwnWindows>(f.screen));
  EXPECT_FALSE(own_window_refusal(f.screen, {1, 1}).ok());
  f.screen.set_own_windows(std::make_shared<ReentrantOwnWindows>(f.screen));
  EXPECT_FALSE(own_window_focus_refusal(f.screen).ok());
}

TEST(OwnWindowFocusRefusal, RefusesWhileTheAppHasTheFocus) {
  Fixture f;
  EXPECT_TRUE(own_window_focus_refusal(f.screen).ok());
  f.own->set_focus(true);
  auto got = own_window_focus_refusal(f.screen);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text,
            "Vantrel Marn's own window has the keyboard focus; Yeb can't type there. Click the app you mean first.");
}

TEST(PointerInScreen, PassesTheBackendErrorAndRefusesOwnWindows) {
  Fixture f;
  f.own->set_rects({DesktopRect{0, 0, 10, 10}});
  f.desktop->set_pointer(PointerPosition{50, 60});
  auto at = pointer_in_screen(f.screen);
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(*at, (PointerPosition{50, 60}));
  f.desktop->set_pointer(PointerPosition{5, 5});
  auto refused = pointer_in_screen(f.screen);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, kOwnWindow);
  f.desktop->set_pointer(Error("can't read the pointer position"));
  auto failed = pointer_in_screen(f.screen);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "can't read the pointer position");
}

FrontApp front(std::string name, std::optional<WindowInfo> window = std::nullopt) {
  FrontApp f;
  f.name = std::move(name);
  f.window = std::move(window);
  return f;
}

WindowInfo window(std::uint32_t id, std::string title) {
  WindowInfo w;
  w.id = id;
  w.title = std::move(title);
  return w;
}

TEST(FocusExpectation, ChecksAppByContainmentAndWindowById) {
  const std::string long_title(100, 'x');
  const std::string cut_title = std::string(80, 'x') + "…";
  struct Case {
    const char* name;
    const char* request;
    FrontApp front;
    const char* error;  // null: passes
  };
  const Case cases[] = {
      {"same name other case", R"({"expectApp": "mail"})", front("Mail"), nullptr},
      {"contained, not a word", R"({"expectApp": "mail"})", front("Mailbox Helper"), nullptr},
      {"trimmed", R"({"expectApp": "  xterm\t"})", front("XTerm"), nullptr},
      {"full lower-casing", R"({"expectApp": "ΣΟΦΙΑ"})", front("σοφια editor"), nullptr},
      {"window matches", R"({"expectWindow": 7})", front("Mail", window(7, "Inbox")), nullptr},
      {"both match", R"({"expectApp": "mail", "expectWindow": 7})", front("Mail", window(7, "Inbox")), nullptr},
      {"wrong app", R"({"expectApp": "firefox"})", front("XTerm", window(3, "bash")),
       "the app in front is XTerm (window 3 \"bash\"), not firefox; nothing was typed. Click into firefox first, "
       "then take a screenshot to check it has the focus"},
      {"wrong app, no window", R"({"expectApp": " Firefox "})", front("XTerm"),
       "the app in front is XTerm, not Firefox; nothing was typed. Click into Firefox first, then take a "
       "screenshot to check it has the focus"},
      {"wrong window", R"({"expectWindow": 8})", front("Mail", window(7, "Inbox")),
       "window 8 doesn't have the keyboard focus (the front window is Mail (window 7 \"Inbox\")); nothing was "
       "typed"},
      {"no front window", R"({"expectWindow": 8})", front("Mail"),
       "window 8 doesn't have the keyboard focus (the front window is Mail); nothing was typed"},
      {"app checked before window", R"({"expectApp": "vim", "expectWindow": 8})", front("Mail"),
       "the app in front is Mail, not vim; nothing was typed. Click into vim first, then take a screenshot to "
       "check it has the focus"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    FakeDesktop desktop;
    desktop.set_front_app(row.front);
    auto got = check_focus_expectation(json(row.request), desktop);
    if (row.error == nullptr) {
      EXPECT_TRUE(got.ok()) << got.error().text;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, row.error);
    }
  }
  FakeDesktop desktop;
  desktop.set_front_app(front("Mail", window(7, long_title)));
  auto cut = check_focus_expectation(json(R"({"expectWindow": 1})"), desktop);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text, "window 1 doesn't have the keyboard focus (the front window is Mail (window 7 \"" +
                                  cut_title + "\")); nothing was typed");
}

TEST(FocusExpectation, AbsentExpectationsAskNothing) {
  // The backend can't tell: any question would fail, so passing shows nothing was asked.
  FakeDesktop desktop;
  for (const char* request : {R"({})", R"({"expectApp": "   "})", R"({"expectApp": 5})", R"({"expectWindow": -3})",
                              R"({"expectWindow": 2.5})", R"({"expectWindow": 2.0})", R"({"expectWindow": "2"})",
                              R"("expectApp")", R"({"expectApp": null, "expectWindow": null})"}) {
    SCOPED_TRACE(request);
    EXPECT_TRUE(check_focus_expectation(json(request), desktop).ok());
  }
  auto failed = check_focus_expectation(json(R"({"expectApp": "mail"})"), desktop);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "can't tell which app is in front");
}

std::size_t count_clusters(const std::vector<std::string>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

TEST(SplitGraphemes, KeepsClustersWholeInPiecesOf24) {
  EXPECT_TRUE(split_graphemes("").empty());
  EXPECT_EQ(split_graphemes("e\u0301"), std::vector<std::string>{"e\u0301"});

  std::string flags;
  for (int i = 0; i < 50; ++i) flags += "🇫🇷";
  auto pieces = split_graphemes(flags);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 24 * std::string("🇫🇷").size());
  EXPECT_EQ(pieces[1].size(), 24 * std::string("🇫🇷").size());
  EXPECT_EQ(pieces[2], "🇫🇷🇫🇷");

  // A family emoji and an accented letter at a piece's edge stay whole.
  std::string mixed(23, 'a');
  mixed += "👨‍👩‍👧";
  mixed += "e\u0301b";
  auto parts = split_graphemes(mixed);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], std::string(23, 'a') + "👨‍👩‍👧");
  EXPECT_EQ(parts[1], "e\u0301b");
  EXPECT_EQ(count_clusters(parts), mixed.size());

  // CR LF is one cluster.
  std::string lines;
  for (int i = 0; i < 24; ++i) lines += "\r\n";
  EXPECT_EQ(split_graphemes(lines + "x"), (std::vector<std::string>{lines, "x"}));
}

TEST(ParseModifiers, TakesOnlyModifierKeys) {
  using K = NamedKey::Kind;
  struct Case {
    const char* name;
    std::optional<std::string_view> text;
    std::vector<Key> keys;
    const char* error;
  };
  const Case cases[] = {
      {"none", std::nullopt, {}, nullptr},
      {"blanks", "  ", {}, nullptr},
      {"two", "shift+ctrl", {Key::named(K::shift), Key::named(K::control)}, nullptr},
      {"all four", " cmd+alt+shift+ctrl ",
       {Key::named(K::meta), Key::named(K::alt), Key::named(K::shift), Key::named(K::control)}, nullptr},
      {"a letter", "a", {}, "Char('a') isn't a modifier; use shift, ctrl, alt or super"},
      {"a named key", "ctrl+enter", {}, "Named(Return) isn't a modifier; use shift, ctrl, alt or super"},
      {"a function key", "f5", {}, "Named(F(5)) isn't a modifier; use shift, ctrl, alt or super"},
      {"an apostrophe", "shift+'", {}, "Char('\\'') isn't a modifier; use shift, ctrl, alt or super"},
      {"the parse error first", "shift+bogus", {}, "unknown key bogus"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = parse_modifiers(row.text);
    if (row.error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, row.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(*got, row.keys);
    }
  }
}

WindowInfo listed(std::uint32_t id, std::string title, double x, double y, double w, double h) {
  WindowInfo info;
  info.id = id;
  info.title = std::move(title);
  info.app = "app" + std::to_string(id);
  info.x = x;
  info.y = y;
  info.width = w;
  info.height = h;
  return info;
}

// The screenshot shows 0..1000 × 0..1000 points at half size.
std::optional<std::pair<std::int64_t, std::int64_t>> half(std::int32_t x, std::int32_t y) {
  if (x < 0 || y < 0 || x >= 1000 || y >= 1000) return std::nullopt;
  return std::pair<std::int64_t, std::int64_t>{x / 2, y / 2};
}

TEST(WindowsListing, SkipsSmallAndMinimizedAndMapsCentres) {
  std::vector<WindowInfo> windows;
  windows.push_back(listed(1, "Editor", 100, 200, 400, 300));
  windows.back().front = true;
  windows.push_back(listed(2, "palette", 0, 0, 39, 500));      // narrower than 40
  windows.push_back(listed(3, "strip", 0, 0, 500, 29.5));      // lower than 30
  windows.push_back(listed(4, "hidden", 0, 0, 500, 500));
  windows.back().minimized = true;
  windows.push_back(listed(5, "other display", 1200, 0, 400, 300));  // centre off the screenshot
  windows.push_back(listed(6, std::string(130, 't'), 0, 0, 40, 30));  // just big enough
  windows.back().app = "";

  auto got = windows_listing(windows, half);
  ASSERT_EQ(got.entries.size(), 3u);
  EXPECT_EQ(got.entries[0].dump(),
            R"({"app":"app1","center":[150,175],"focused":true,"id":1,"title":"Editor"})");
  EXPECT_EQ(got.entries[1].dump(),
            R"({"app":"app5","center":null,"focused":false,"id":5,"title":"other display"})");
  const std::string cut = std::string(120, 't') + "…";
  EXPECT_EQ(got.entries[2]["title"], cut);
  EXPECT_EQ(got.entries[2]["center"], nlohmann::json::array({10, 7}));
  EXPECT_EQ(got.text, "1\tapp1\tEditor\n5\tapp5\tother display\n6\t\t" + cut);
}

TEST(WindowsListing, StopsAtAHundredAndIsEmptyWithoutWindows) {
  std::vector<WindowInfo> windows;
  for (std::uint32_t i = 0; i < 150; ++i) windows.push_back(listed(i, "w", 0, 0, 100, 100));
  auto got = windows_listing(windows, half);
  EXPECT_EQ(got.entries.size(), 100u);
  EXPECT_EQ(got.entries.back()["id"], 99);
  EXPECT_EQ(std::count(got.text.begin(), got.text.end(), '\n'), 99);

  auto none = windows_listing({}, half);
  EXPECT_TRUE(none.entries.is_array());
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.text, "");
}

}  // namespace
}  // namespace marn
