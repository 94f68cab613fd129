#include "core/screen/actions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/base/async/async.hpp"
#include "core/screen/fake_desktop.hpp"
#include "core/screen/fake_own_windows.hpp"
#include "core/screen/tests/action_rig.hpp"
#include "core/screen/keys.hpp"
#include "core/screen/screen_control.hpp"
#include "core/screen/sessions.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A FakeDesktop that runs a hook inside an input job, as a person acting mid-job would.
class HookDesktop : public FakeDesktop {
 public:
  std::function<void(std::size_t job)> during_input;
  Result<void> input(std::vector<InputStep> steps) override {
    auto done = FakeDesktop::input(std::move(steps));
    const std::size_t n = ++jobs_;
    if (during_input) during_input(n);
    return done;
  }

 private:
  std::atomic<std::size_t> jobs_{0};
};

JsonValue json(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed.ok() ? *parsed : JsonValue();
}

struct Fixture {
  TempDir dir;
  Runtime rt;
  std::shared_ptr<HookDesktop> desktop = std::make_shared<HookDesktop>();
  std::shared_ptr<FakeOwnWindows> own = std::make_shared<FakeOwnWindows>();
  std::shared_ptr<ScreenControl> screen =
      std::make_shared<ScreenControl>(ActivityLog::in(dir.path()), dir / "screens", desktop);
  StopSignal stop;

  Fixture() {
    screen->set_own_windows(own);
    testing::start_plain_session(*screen);
  }
  ~Fixture() { rt.shutdown(deadline(5s)); }

  Result<ActionOutcome> run(std::string action, std::string_view request) {
    return testing::run_one_action(rt, screen, std::move(action), request, stop);
  }
  void take_over() { testing::person_takes_over(*screen); }
};

KeyStep key(NamedKey::Kind kind, Direction d) { return KeyStep{Key::named(kind), d}; }
KeyStep key(char32_t c, Direction d) { return KeyStep{Key::character(c), d}; }

TEST(RunAction, NamesAreExactAndCaseSensitive) {
  Fixture f;
  for (const char* name : {"Screenshot", "click", "left-click", "LEFT_CLICK", ""}) {
    auto got = f.run(name, "{}");
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().text, unknown_action_text(name));
  }
  EXPECT_TRUE(f.desktop->input_jobs().empty());
}

TEST(Parameters, IntegersByFormDurationsClamped) {
  struct Case {
    const char* request;
    std::uint32_t repeat;
    std::int32_t scroll;
    double wait;
    double hold;
  };
  const Case cases[] = {
      {"{}", 1, 3, 1, 1},
      {R"({"repeat": 3, "scroll_amount": 7, "duration": 2.5})", 3, 7, 2.5, 2.5},
      {R"({"repeat": 0, "scroll_amount": 0, "duration": -1})", 1, 1, 0, 0},
      {R"({"repeat": -4, "scroll_amount": -4, "duration": 500})", 1, 1, 120, 30},
      {R"({"repeat": 1.0, "scroll_amount": 2.5, "duration": 3})", 1, 3, 3, 3},
      {R"({"repeat": 2.0, "scroll_amount": 99, "duration": "2"})", 1, 50, 1, 1},
      {R"({"repeat": 250, "scroll_amount": null, "duration": null})", 100, 3, 1, 1},
      {R"({"repeat": "3", "scroll_amount": "3", "duration": 31})", 1, 3, 31, 30},
  };
  for (const auto& c : cases) {
    const JsonValue r = json(c.request);
    EXPECT_EQ(repeat_param(r), c.repeat) << c.request;
    EXPECT_EQ(scroll_amount_param(r), c.scroll) << c.request;
    EXPECT_DOUBLE_EQ(duration_param(r, 120), c.wait) << c.request;
    EXPECT_DOUBLE_EQ(duration_param(r, 30), c.hold) << c.request;
  }
}

TEST(Suffixes, PointAndModifiers) {
  EXPECT_EQ(point_suffix(PixelPoint{511.6, 3.2}), " at 512,3");
  EXPECT_EQ(point_suffix(PixelPoint{64, 40}), " at 64,40");
  EXPECT_EQ(point_suffix(std::nullopt), " at the pointer");
  EXPECT_EQ(with_suffix("cmd"), " with cmd");
  EXPECT_EQ(with_suffix(std::nullopt), "");
}

TEST(Clicks, DoubleClickWithCmdSendsItsStepsInOrder) {
  Fixture f;
  auto got = f.run("double_click", R"({"coordinate": [100, 100], "text": "cmd"})");
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->detail, "double click at 100,100 with cmd");
  EXPECT_FALSE(got->text || got->image || got->extra);
  const std::vector<InputStep> want{MoveTo{100, 100}, key(NamedKey::Kind::meta, Direction::press),
                                    ButtonStep{MouseButton::left, Direction::click}, PauseStep{40},
                                    ButtonStep{MouseButton::left, Direction::click},
                                    key(NamedKey::Kind::meta, Direction::release)};
  ASSERT_EQ(f.desktop->input_jobs().size(), 1u);
  EXPECT_EQ(f.desktop->input_jobs()[0], want);
}

TEST(Clicks, EachKindAndWhereThePointerIs) {
  struct Case {
    const char* action;
    const char* request;
    std::vector<InputStep> steps;
    const char* summary;
  };
  const ButtonStep left{MouseButton::left, Direction::click};
  const Case cases[] = {
      {"left_click", R"({"coordinate": [64.4, 40]})", {MoveTo{64, 40}, left}, "left click at 64,40"},
      {"right_click", R"({"coordinate": [1, 2]})", {MoveTo{1, 2}, ButtonStep{MouseButton::right, Direction::click}},
       "right click at 1,2"},
      {"middle_click", "{}", {MoveTo{300, 200}, ButtonStep{MouseButton::middle, Direction::click}},
       "middle click at the pointer"},
      {"triple_click", "{}", {MoveTo{300, 200}, left, PauseStep{40}, left, PauseStep{40}, left},
       "triple click at the pointer"},
      {"mouse_move", R"({"coordinate": [300, 200]})", {MoveTo{300, 200}}, "moved the pointer at 300,200"},
      {"left_mouse_down", "{}", {ButtonStep{MouseButton::left, Direction::press}}, "left mouse down"},
      {"left_mouse_up", "{}", {ButtonStep{MouseButton::left, Direction::release}}, "left mouse up"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.desktop->set_pointer(PointerPosition{300, 200});
    auto got = f.run(c.action, c.request);
    ASSERT_TRUE(got.ok()) << c.action << ": " << got.error().text;
    EXPECT_EQ(got->detail, c.summary);
    ASSERT_EQ(f.desktop->input_jobs().size(), 1u) << c.action;
    EXPECT_EQ(f.desktop->input_jobs()[0], c.steps) << c.action;
  }
}

TEST(Clicks, RefusalsComeBeforeAnyInput) {
  struct Case {
    const char* action;
    const char* request;
    const char* error;
  };
  const char* own = "that's Vantrel Marn's own window; Yeb can't click or scroll there (only the person can)";
  const Case cases[] = {
      {"mouse_move", "{}", "mouse_move needs a coordinate"},
      {"mouse_move", R"({"coordinate": "1,2"})", "coordinate is [x, y]"},
      {"left_click", R"({"coordinate": [1, "2"]})", "coordinates are numbers"},
      {"left_click", R"({"coordinate": [20, 20]})", own},
      {"triple_click", "{}", own},  // the pointer rests on the app's window
      {"left_click_drag", R"({"coordinate": [1, 1]})", "left_click_drag needs start_coordinate"},
      {"left_click_drag", R"({"start_coordinate": [1, 1]})", "left_click_drag needs coordinate"},
      {"left_click_drag", R"({"start_coordinate": [1, 1], "coordinate": [20, 20]})", own},
      {"left_click_drag", R"({"start_coordinate": 5, "coordinate": [20, 20]})", "start_coordinate is [x, y]"},
      {"scroll", R"({"scroll_direction": "Up", "coordinate": [500, 500]})",
       "scroll_direction is up, down, left or right"},
      {"left_mouse_down", "{}", own},
      {"left_click", R"({"coordinate": [2000, 5]})",
       "(2000, 5) is outside the screenshot (1280×800); coordinates are in the last screenshot's pixels"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.own->set_rects({DesktopRect{10, 10, 50, 50}});
    f.desktop->set_pointer(PointerPosition{30, 30});
    auto got = f.run(c.action, c.request);
    ASSERT_FALSE(got.ok()) << c.action << " " << c.request;
    EXPECT_EQ(got.error().text, c.error) << c.action << " " << c.request;
    EXPECT_TRUE(f.desktop->input_jobs().empty()) << c.action;
  }
}

TEST(Drag, OnlyItsTwoEndsAreCheckedAgainstTheAppsWindows) {
  // The window lies between the ends; the path through it is allowed.
  Fixture f;
  f.own->set_rects({DesktopRect{100, 0, 200, 200}});
  auto got = f.run("left_click_drag", R"({"start_coordinate": [50, 100], "coordinate": [350, 100]})");
  ASSERT_TRUE(got.ok()) << got.error().text;
  ASSERT_EQ(f.desktop->input_jobs().size(), 1u);
  EXPECT_EQ(std::get<MoveTo>(f.desktop->input_jobs()[0][9]), (MoveTo{150, 100})) << "a move inside the window";
}

TEST(Drag, TwelveMovesLandingOnTheEnd) {
  Fixture f;
  auto got = f.run("left_click_drag", R"({"start_coordinate": [0, 0], "coordinate": [120, 0]})");
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->detail, "dragged from 0,0 to 120,0");
  std::vector<InputStep> want{MoveTo{0, 0}, ButtonStep{MouseButton::left, Direction::press}};
  for (int i = 1; i <= 12; ++i) {
    want.push_back(PauseStep{12});
    want.push_back(MoveTo{10 * i, 0});
  }
  want.push_back(ButtonStep{MouseButton::left, Direction::release});
  ASSERT_EQ(f.desktop->input_jobs().size(), 1u);
  EXPECT_EQ(f.desktop->input_jobs()[0], want);

  // Halves round away from zero: 1/12 of -6 is -0.5 → -1; the last move is exactly on the end.
  Fixture g;
  ASSERT_TRUE(g.run("left_click_drag", R"({"start_coordinate": [100, 100], "coordinate": [94, 107], "text": "shift"})"));
  const auto steps = g.desktop->input_jobs()[0];
  EXPECT_EQ(steps[1], InputStep(key(NamedKey::Kind::shift, Direction::press)));
  EXPECT_EQ(std::get<MoveTo>(steps[4]), (MoveTo{99, 101}));
  EXPECT_EQ(std::get<MoveTo>(steps[26]), (MoveTo{94, 107}));
  EXPECT_EQ(steps.back(), InputStep(key(NamedKey::Kind::shift, Direction::release)));
}

TEST(Scroll, AmountsAndDirections) {
  struct Case {
    const char* request;
    ScrollStep scroll;
    const char* summary;
  };
  const Case cases[] = {
      {R"({"scroll_amount": 0})", {0, 1}, "scrolled down 1 at the pointer"},
      {R"({"scroll_amount": 99})", {0, 50}, "scrolled down 50 at the pointer"},
      {R"({"scroll_amount": 2.5})", {0, 3}, "scrolled down 3 at the pointer"},
      {R"({"scroll_direction": "up", "coordinate": [5, 6]})", {0, -3}, "scrolled up 3 at 5,6"},
      {R"({"scroll_direction": "left", "scroll_amount": -7})", {-1, 0}, "scrolled left 1 at the pointer"},
      {R"({"scroll_direction": "right", "scroll_amount": 4})", {4, 0}, "scrolled right 4 at the pointer"},
      {R"({"scroll_direction": 3})", {0, 3}, "scrolled down 3 at the pointer"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.desktop->set_pointer(PointerPosition{7, 8});
    auto got = f.run("scroll", c.request);
    ASSERT_TRUE(got.ok()) << c.request << ": " << got.error().text;
    EXPECT_EQ(got->detail, c.summary);
    ASSERT_EQ(f.desktop->input_jobs().size(), 1u);
    const auto steps = f.desktop->input_jobs()[0];
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(std::get<ScrollStep>(steps[1]), c.scroll) << c.request;
  }
}

TEST(Type, PiecesAndTheTakeoverInTheThird) {
  Fixture f;
  f.desktop->during_input = [&](std::size_t job) {
    if (job == 3) f.take_over();
  };
  const std::string text(200, 'a');
  auto got = f.run("type", R"({"text": ")" + text + R"("})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "the person took over partway (typed 48 of 200 characters)");
  EXPECT_EQ(f.desktop->input_jobs().size(), 3u);
  EXPECT_EQ(f.desktop->interrupts(), 1);
}

TEST(Type, LimitsFocusAndExpectations) {
  {
    Fixture f;
    const std::string text(5001, 'x');
    auto got = f.run("type", R"({"text": ")" + text + R"("})");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "that's 5001 characters; type at most 5000 at a time");
    EXPECT_TRUE(f.desktop->input_jobs().empty());
  }
  {
    Fixture f;
    f.own->set_focus(true);  // no piece, so no focus check
    auto got = f.run("type", R"({"text": ""})");
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->detail, "typed 0 characters");
    auto refused = f.run("type", R"({"text": "hi"})");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text,
              "Vantrel Marn's own window has the keyboard focus; Yeb can't type there. Click the app you mean first.");
    EXPECT_TRUE(f.desktop->input_jobs().empty());
    auto none = f.run("type", R"({"text": 5})");
    EXPECT_EQ(none.error().text, "type needs text");
  }
  {
    // The app in front changes after the first piece: the refusal tells what was typed.
    Fixture f;
    f.desktop->set_front_app(FrontApp{"xterm", std::nullopt, std::nullopt});
    f.desktop->during_input = [&](std::size_t) { f.desktop->set_front_app(FrontApp{"firefox", std::nullopt, 1}); };
    const std::string text = std::string(24, 'b') + "é";
    auto got = f.run("type", R"({"text": ")" + text + R"(", "expectApp": "XTerm"})");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().text.find(" (typed 24 of 25 characters before that)"), std::string::npos)
        << got.error().text;
    ASSERT_EQ(f.desktop->input_jobs().size(), 1u);
    EXPECT_EQ(f.desktop->input_jobs()[0], std::vector<InputStep>{TextStep{std::string(24, 'b')}});
  }
  {
    Fixture f;
    f.desktop->set_input_result(Error("input thread gone"));
    auto got = f.run("type", R"({"text": "hello"})");
    EXPECT_EQ(got.error().text, "input thread gone (typed 0 of 5 characters)");
  }
}

TEST(Key, RepeatsAreListsOfTheirOwn) {
  struct Case {
    const char* request;
    std::size_t jobs;
    const char* summary;
  };
  const Case cases[] = {
      {R"({"text": "cmd+z", "repeat": 3})", 3, "key cmd+z ×3"},
      {R"({"text": "cmd+z", "repeat": 1})", 1, "key cmd+z"},
      {R"({"text": "cmd+z", "repeat": 0})", 1, "key cmd+z"},
  };
  const std::vector<InputStep> one{key(NamedKey::Kind::meta, Direction::press), key(U'z', Direction::press),
                                   key(U'z', Direction::release), key(NamedKey::Kind::meta, Direction::release)};
  for (const auto& c : cases) {
    Fixture f;
    auto got = f.run("key", c.request);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->detail, c.summary);
    ASSERT_EQ(f.desktop->input_jobs().size(), c.jobs);
    for (const auto& job : f.desktop->input_jobs()) EXPECT_EQ(job, one);
  }
  Fixture f;
  EXPECT_EQ(f.run("key", "{}").error().text, "which key? (text)");
  EXPECT_EQ(f.run("key", R"({"text": ""})").error().text, "which key?");
}

TEST(Key, FocusIsCheckedBeforeEveryRepeat) {
  Fixture f;
  f.desktop->during_input = [&](std::size_t job) {
    if (job == 2) f.own->set_focus(true);
  };
  auto got = f.run("key", R"({"text": "alt+tab", "repeat": 5})");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(f.desktop->input_jobs().size(), 2u);
}

TEST(HoldKey, ReleasesWhateverThePauseGave) {
  {
    Fixture f;
    auto got = f.run("hold_key", R"({"text": "shift", "duration": 0.05})");
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->detail, "held shift for 0.1s");
    const std::vector<std::vector<InputStep>> want{{key(NamedKey::Kind::shift, Direction::press)},
                                                   {key(NamedKey::Kind::shift, Direction::release)}};
    EXPECT_EQ(f.desktop->input_jobs(), want);
  }
  {
    // The person takes over while it holds: the pause ends at once, the keys come up.
    Fixture f;
    f.desktop->during_input = [&](std::size_t job) {
      if (job == 1) f.take_over();
    };
    const auto start = SteadyClock::now();
    auto got = f.run("hold_key", R"({"text": "shift", "duration": 20})");
    EXPECT_LT(SteadyClock::now() - start, 10s);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "the person took over partway");
    ASSERT_EQ(f.desktop->input_jobs().size(), 2u);
    EXPECT_EQ(f.desktop->input_jobs()[1], std::vector<InputStep>{key(NamedKey::Kind::shift, Direction::release)});
  }
  {
    // The stream stops just after the press: the release still goes out.
    Fixture f;
    f.desktop->during_input = [&](std::size_t job) {
      if (job == 1) f.stop.request_stop();
    };
    auto got = f.run("hold_key", R"({"text": "ctrl+a", "duration": 20})");
    ASSERT_FALSE(got.ok());
    ASSERT_EQ(f.desktop->input_jobs().size(), 2u);
    EXPECT_EQ(f.desktop->input_jobs()[1], release_steps(*parse_key_combo("ctrl+a")));
  }
}

TEST(Wait, ClampsAndEndsOnTakeoverOrStop) {
  Fixture f;
  auto quick = f.run("wait", R"({"duration": -1})");
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->detail, "waited 0.0s");
  auto half = f.run("wait", R"({"duration": 0.25})");
  EXPECT_EQ(half->detail, "waited 0.2s");  // printf rounding of 0.25

  std::optional<Result<ActionOutcome>> got;
  const auto start = SteadyClock::now();
  {
    testing::Later person(200ms, [&] { f.take_over(); });
    got = f.run("wait", R"({"duration": 500})");
  }
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_EQ(got->error().text, "the person took over partway");

  Fixture g;
  testing::Later stopper(200ms, [&] { g.stop.request_stop(); });
  auto stopped = g.run("wait", R"({"duration": 100})");
  stopper.join();
  EXPECT_FALSE(stopped.ok());
}

TEST(MouseButtons, HeldButtonsFollowAndATakeoverLetsGo) {
  Fixture f;
  ASSERT_TRUE(f.run("left_mouse_down", "{}"));
  ASSERT_TRUE(f.run("left_mouse_down", "{}"));
  auto held = [&] { return f.screen->with_state([](const ScreenState& s) { return s.held_buttons; }); };
  EXPECT_EQ(held(), std::vector<MouseButton>{MouseButton::left});
  f.take_over();
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(f.desktop->interrupts(), 1);

  // A press that went out while control moved is released at once.
  Fixture g;
  g.desktop->during_input = [&](std::size_t job) {
    if (job == 1) g.take_over();
  };
  auto got = g.run("left_mouse_down", "{}");
  EXPECT_EQ(got.error().text, "the person took over partway");
  ASSERT_EQ(g.desktop->input_jobs().size(), 2u);
  const std::vector<InputStep> up{ButtonStep{MouseButton::left, Direction::release}};
  EXPECT_EQ(g.desktop->input_jobs()[1], up);
  EXPECT_TRUE(g.screen->with_state([](const ScreenState& s) { return s.held_buttons.empty(); }));
}

TEST(MouseButtons, AHandOverLetsGoToo) {
  Fixture f;
  ASSERT_TRUE(f.run("left_mouse_down", "{}"));
  hand_over_control(*f.screen, "yeb", "your turn");
  EXPECT_EQ(f.desktop->interrupts(), 1);
  EXPECT_TRUE(f.screen->with_state([](const ScreenState& s) { return s.held_buttons.empty(); }));
}

TEST(PerformSteps, EpochBeforeAndAfter) {
  Fixture f;
  const std::uint64_t epoch = control_epoch(*f.screen);
  f.take_over();
  auto before = block_on(f.rt, perform_steps(f.screen, {MoveTo{1, 1}}, epoch, f.stop, f.rt.blocking()), deadline(5s));
  EXPECT_EQ(before->error().text, "the person took over partway");
  EXPECT_TRUE(f.desktop->input_jobs().empty());

  Fixture g;
  g.desktop->during_input = [&](std::size_t) { end_screen_session(*g.screen, "stopped by you"); };
  const std::uint64_t e = control_epoch(*g.screen);
  auto after = block_on(g.rt, perform_steps(g.screen, {MoveTo{1, 1}}, e, g.stop, g.rt.blocking()), deadline(5s));
  EXPECT_EQ(after->error().text, "stopped: screen control ended on the computer");
}

RgbaImage picture(std::uint32_t w, std::uint32_t h) {
  RgbaImage image;
  image.width = w;
  image.height = h;
  image.pixels.assign(std::size_t{w} * h * 4, 200);
  return image;
}

TEST(Observing, ZoomCursorWindowsDisplays) {
  Fixture f;
  f.desktop->set_capture(picture(1920, 1080));
  // Zoom before any screenshot: the primary display with the default options.
  f.screen->with_state([](ScreenState& s) { s.last_space.clear(); });
  auto zoomed = f.run("zoom", R"({"region": [100, 200, 640.5, 480]})");
  ASSERT_TRUE(zoomed.ok()) << zoomed.error().text;
  EXPECT_EQ(zoomed->detail.rfind("zoom [100.0, 200.0, 640.5, 480.0]: display 0 ", 0), 0u) << zoomed->detail;
  ASSERT_TRUE(zoomed->image);
  EXPECT_EQ(zoomed->image->space.kind, ScreenTargetKind::display);
  EXPECT_TRUE(f.screen->with_state([](const ScreenState& s) { return s.last_space.empty(); }));

  EXPECT_EQ(f.run("zoom", R"({"region": [100, 100, 50, 200]})").error().text,
            "a region is [x0, y0, x1, y1] with x1 > x0 and y1 > y0");
  EXPECT_EQ(f.run("zoom", R"({"region": ["1", "2", 3, 4]})").error().text, "region values are numbers");
  EXPECT_EQ(f.run("zoom", R"({"region": [1, 2, 3]})").error().text, "region is [x0, y0, x1, y1]");

  // The display at the space's index no longer holds the area the agent saw.
  f.screen->with_state([](ScreenState& s) {
    ScreenSpace space;
    space.area = DesktopRect{0, 0, 2560, 1440};
    space.width = 1280;
    space.height = 720;
    s.last_space["yeb"] = space;
  });
  EXPECT_EQ(f.run("zoom", R"({"region": [0, 0, 10, 10]})").error().text,
            "the displays changed; take a new screenshot");

  Fixture g;
  g.desktop->set_pointer(PointerPosition{1500, 10});  // beyond the 1280×800 screenshot
  auto outside = g.run("cursor_position", "{}");
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(*outside->text, "The pointer is outside the last screenshot");
  EXPECT_EQ(*outside->extra, (nlohmann::json{{"coordinate", nullptr}}));
  g.desktop->set_pointer(PointerPosition{64, 40});
  auto inside = g.run("cursor_position", "{}");
  EXPECT_EQ(*inside->text, "64, 40");
  EXPECT_EQ(inside->detail, "cursor position");

  auto windows = g.run("windows", "{}");
  ASSERT_TRUE(windows.ok());
  EXPECT_EQ(windows->detail, "listed 0 windows");
  EXPECT_EQ(*windows->text, "");
  EXPECT_EQ(*windows->extra, (nlohmann::json{{"windows", nlohmann::json::array()}}));

  auto displays = g.run("displays", "{}");
  ASSERT_TRUE(displays.ok());
  EXPECT_EQ(displays->detail, "listed 1 displays");
  EXPECT_NE(displays->text->find("display 0: Test Display"), std::string::npos);
}

}  // namespace
}  // namespace marn
