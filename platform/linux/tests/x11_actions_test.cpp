// The computer-use actions through the real X11 backend on a private X server, checked by
// independent clients: an xterm that reads a line, and xev.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "core/base/async/async.hpp"
#include "core/screen/actions.hpp"
#include "core/screen/fake_own_windows.hpp"
#include "core/screen/screen_control.hpp"
#include "core/screen/sessions.hpp"
#include "core/screen/tests/action_rig.hpp"
#include "platform/linux/tests/x11_input_fixture.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace marn::x11 {
namespace {

using namespace std::chrono_literals;

class X11Actions : public X11Input {
 protected:
  void SetUp() override {
    X11Input::SetUp();
    if (HasFatalFailure()) return;
    desktop_.reset();
    shared_ = std::make_shared<X11Desktop>(xvfb_->display());
    screen_ = std::make_shared<ScreenControl>(ActivityLog::in(dir_.path()), dir_ / "screens", shared_);
    testing::start_plain_session(*screen_);
  }
  void TearDown() override {
    if (screen_) end_screen_session(*screen_, "stopped by you");
    screen_.reset();
    shared_.reset();
    rt_.shutdown(deadline(5s));
    X11Input::TearDown();
  }

  Result<ActionOutcome> act(std::string action, std::string_view request) {
    return testing::run_one_action(rt_, screen_, std::move(action), request, stop_);
  }
  void take_over() { testing::person_takes_over(*screen_); }
  // An xev window at 100,100 that logs mouse events; gives the log's path.
  std::string mouse_window() { return xev_window("mouse", "400x300+100+100", {"mouse"}); }
  // An xev window of that geometry logging those kinds of events ("mouse", "keyboard"), ready to
  // log them; gives the log's path. A window that takes keys is activated first.
  std::string xev_window(const std::string& name, const std::string& geometry, const std::vector<std::string>& kinds) {
    const std::string log = xvfb_->temp_dir() + "/" + name + ".xev";
    std::vector<std::string> argv{"xev", "-geometry", geometry, "-name", name, "-event", "structure"};
    for (const auto& k : kinds) argv.insert(argv.end(), {"-event", k});
    EXPECT_TRUE(xvfb_->spawn(argv, log).ok());
    const auto id = find_window(name);
    EXPECT_NE(id, 0u);
    Xvfb::wait_until([&] { return testing::read_file(log).value_or("").find("MapNotify") != std::string::npos; },
                     kClientStart);
    const bool keys = std::find(kinds.begin(), kinds.end(), "keyboard") != kinds.end();
    if (keys) activate(id);
    // Ready once the window manager shows it at its size, and for keys once the focus is in it.
    int width = 0, height = 0;
    std::sscanf(geometry.c_str(), "%dx%d", &width, &height);
    EXPECT_TRUE(Xvfb::wait_until([&] {
      auto info = xvfb_->run({"xwininfo", "-id", std::to_string(id)});
      if (!info.ok() || info->find("Map State: IsViewable") == std::string::npos) return false;
      const auto r = window_rect(id);
      if (r.width != width || r.height != height) return false;
      if (!keys) return true;
      auto focus = xvfb_->run({"xdotool", "getwindowfocus"});
      return focus.ok() && !focus->empty() && std::stoul(*focus) == id;
    }, kClientStart)) << "xev window " << name << " never got ready";
    return log;
  }
  std::vector<XEvent> events(const std::string& log, const std::string& type) {
    std::vector<XEvent> out;
    for (auto& e : read_xev(testing::read_file(log).value_or(""))) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Where the pointer is, as xdotool reads it.
  std::pair<int, int> pointer_at() {
    auto out = xvfb_->run({"xdotool", "getmouselocation", "--shell"});
    EXPECT_TRUE(out.ok());
    int x = -1, y = -1;
    if (out.ok()) std::sscanf(out->c_str(), "X=%d\nY=%d", &x, &y);
    return {x, y};
  }
  // A window's inside on the screen, as xwininfo reads it.
  DesktopRect window_rect(std::uint32_t id) {
    auto out = xvfb_->run({"xwininfo", "-id", std::to_string(id)});
    EXPECT_TRUE(out.ok());
    DesktopRect r;
    auto field = [&](const std::string& name) {
      auto at = out.ok() ? out->find(name + ":") : std::string::npos;
      return at == std::string::npos ? -1.0 : std::stod(out->substr(at + name.size() + 1));
    };
    r.x = field("Absolute upper-left X");
    r.y = field("Absolute upper-left Y");
    r.width = field("Width");
    r.height = field("Height");
    return r;
  }
  // The requester's next coordinates go through the space of a real screenshot or the default.
  void forget_last_screenshot() {
    screen_->with_state([](ScreenState& s) { s.last_space.clear(); });
  }

  marn::testing::TempDir dir_;
  Runtime rt_;
  StopSignal stop_;
  std::shared_ptr<X11Desktop> shared_;
  std::shared_ptr<ScreenControl> screen_;
};

TEST_F(X11Actions, TypeAndKeyReachATerminal) {
  const std::string out = reading_terminal("reader");
  ASSERT_TRUE(act("type", R"({"text": "Hello wörld é ñ Ω € {x}|@"})").ok());
  auto enter = act("key", R"({"text": "Return"})");
  ASSERT_TRUE(enter.ok()) << enter.error().text;
  EXPECT_EQ(line_from(out).value_or("<none>"), "Hello wörld é ñ Ω € {x}|@");
  auto keys = xvfb_->run({"xinput", "query-state", "Virtual core XTEST keyboard"});
  if (keys.ok()) {
    EXPECT_EQ(keys->find("=down"), std::string::npos) << *keys;
  }
}

TEST_F(X11Actions, ClicksDragsAndScrolls) {
  const std::string log = mouse_window();
  auto click = act("double_click", R"({"coordinate": [150, 160]})");
  ASSERT_TRUE(click.ok()) << click.error().text;
  EXPECT_TRUE(Xvfb::wait_until([&] { return events(log, "ButtonRelease").size() >= 2; }));
  auto presses = events(log, "ButtonPress");
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].button, 1);
  EXPECT_EQ(presses[0].root_x, 150);
  EXPECT_EQ(presses[0].root_y, 160);

  ASSERT_TRUE(act("left_click_drag", R"({"start_coordinate": [200, 200], "coordinate": [320, 260]})").ok());
  EXPECT_TRUE(Xvfb::wait_until([&] { return events(log, "ButtonRelease").size() >= 3; }));
  int dragged = 0;
  for (auto& e : events(log, "MotionNotify")) dragged += (e.state & 0x100) != 0 ? 1 : 0;  // Button1 down
  EXPECT_GE(dragged, 6);
  EXPECT_EQ(events(log, "ButtonRelease").back().root_x, 320);

  ASSERT_TRUE(act("scroll", R"({"coordinate": [300, 300], "scroll_direction": "up", "scroll_amount": 2})").ok());
  EXPECT_TRUE(Xvfb::wait_until([&] {
    int ups = 0;
    for (auto& e : events(log, "ButtonPress")) ups += e.button == 4 ? 1 : 0;
    return ups == 2;
  }));
}

TEST_F(X11Actions, AButtonLeftDownComesUpWhenThePersonTakesOver) {
  const std::string log = mouse_window();
  ASSERT_TRUE(act("mouse_move", R"({"coordinate": [200, 200]})").ok());
  ASSERT_TRUE(act("left_mouse_down", "{}").ok());
  EXPECT_TRUE(Xvfb::wait_until([&] { return events(log, "ButtonPress").size() == 1; }));
  take_over();
  EXPECT_TRUE(Xvfb::wait_until([&] { return events(log, "ButtonRelease").size() == 1; }));
  // The person's next move is no drag.
  ASSERT_TRUE(xvfb_->run({"xdotool", "mousemove", "250", "250"}).ok());
  EXPECT_TRUE(Xvfb::wait_until([&] {
    auto moves = events(log, "MotionNotify");
    return !moves.empty() && moves.back().root_x == 250;
  }));
  EXPECT_EQ(events(log, "MotionNotify").back().state & 0x100, 0u);
  EXPECT_TRUE(screen_->with_state([](const ScreenState& s) { return s.held_buttons.empty(); }));
}

TEST_F(X11Actions, TypingInterruptedByThePersonLeavesNothingHeld) {
  reading_terminal("long");
  testing::Later person(150ms, [&] { take_over(); });
  auto got = act("type", R"({"text": ")" + std::string(2000, 'Q') + R"("})");
  person.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text.rfind("the person took over partway (typed ", 0), 0u) << got.error().text;
  std::string keys;
  auto none_down = [&] {
    auto state = xvfb_->run({"xinput", "query-state", "Virtual core XTEST keyboard"});
    keys = state.ok() ? *state : "";
    return keys.find("=down") == std::string::npos;
  };
  // The keys come up, and none goes down again after the typing ended.
  EXPECT_TRUE(Xvfb::wait_until(none_down)) << keys;
  EXPECT_TRUE(testing::stays_for(300ms, none_down)) << keys;
}

// A button press as xev saw it.
struct Press {
  int button;
  int x, y;
  bool shift;
  friend bool operator==(const Press&, const Press&) = default;
};
std::ostream& operator<<(std::ostream& o, const Press& p) {
  return o << "button " << p.button << " at " << p.x << "," << p.y << (p.shift ? " with Shift" : "");
}

TEST_F(X11Actions, ButtonsAndMovesLandWhereAsked) {
  const std::string log = mouse_window();
  struct Case {
    const char* action;
    const char* request;
    std::vector<Press> presses;  // in order, each released again
    std::pair<int, int> pointer;
  };
  const Case cases[] = {
      {"mouse_move", R"({"coordinate": [250, 220]})", {}, {250, 220}},
      {"left_click", R"({"coordinate": [150, 160]})", {{1, 150, 160, false}}, {150, 160}},
      {"right_click", R"({"coordinate": [300, 200]})", {{3, 300, 200, false}}, {300, 200}},
      // A fractional pixel goes to the point under its centre.
      {"middle_click", R"({"coordinate": [320, 210.7]})", {{2, 320, 211, false}}, {320, 211}},
      {"triple_click", R"({"coordinate": [200, 250]})", {{1, 200, 250, false}, {1, 200, 250, false}, {1, 200, 250, false}},
       {200, 250}},
      // Without a coordinate a click goes where the pointer is.
      {"right_click", "{}", {{3, 200, 250, false}}, {200, 250}},
      {"left_click", R"({"coordinate": [400, 300], "text": "shift"})", {{1, 400, 300, true}}, {400, 300}},
      // Scrolling is buttons 4 to 7, one press a line.
      {"scroll", R"({"coordinate": [260, 260], "scroll_direction": "right", "scroll_amount": 2})",
       {{7, 260, 260, false}, {7, 260, 260, false}}, {260, 260}},
      {"scroll", R"({"scroll_direction": "left"})", {{6, 260, 260, false}, {6, 260, 260, false}, {6, 260, 260, false}},
       {260, 260}},
      {"scroll", R"({"coordinate": [270, 280], "scroll_amount": 1, "text": "shift"})", {{5, 270, 280, true}}, {270, 280}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.request);
    const auto seen = events(log, "ButtonPress").size();
    const auto released = events(log, "ButtonRelease").size();
    auto done = act(c.action, c.request);
    ASSERT_TRUE(done.ok()) << done.error().text;
    EXPECT_TRUE(Xvfb::wait_until([&] { return events(log, "ButtonRelease").size() >= released + c.presses.size(); }))
        << testing::read_file(log).value_or("");
    std::vector<Press> presses;
    auto all = events(log, "ButtonPress");
    for (auto i = seen; i < all.size(); ++i) {
      presses.push_back({all[i].button, all[i].root_x, all[i].root_y, (all[i].state & 0x1) != 0});
    }
    EXPECT_EQ(presses, c.presses);
    EXPECT_EQ(events(log, "ButtonRelease").size(), released + c.presses.size());
    EXPECT_EQ(pointer_at(), c.pointer);
    if (c.presses.empty()) {
      EXPECT_TRUE(Xvfb::wait_until([&] {
        auto moves = events(log, "MotionNotify");
        return !moves.empty() && std::make_pair(moves.back().root_x, moves.back().root_y) == c.pointer;
      })) << "the window saw the move";
    }
    EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
  }
}

TEST_F(X11Actions, LeftButtonStaysDownUntilMouseUpOrTheSessionStops) {
  const std::string log = mouse_window();
  auto held_here = [&] { return screen_->with_state([](const ScreenState& s) { return s.held_buttons; }); };
  ASSERT_TRUE(act("mouse_move", R"({"coordinate": [200, 200]})").ok());
  ASSERT_TRUE(act("left_mouse_down", "{}").ok());
  EXPECT_TRUE(Xvfb::wait_until([&] { return events(log, "ButtonPress").size() == 1; }));
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{"button[1]"});
  EXPECT_EQ(held_here(), std::vector<MouseButton>{MouseButton::left});
  // Held across actions, so a later move drags.
  ASSERT_TRUE(act("mouse_move", R"({"coordinate": [260, 230]})").ok());
  EXPECT_TRUE(Xvfb::wait_until([&] {
    auto moves = events(log, "MotionNotify");
    return !moves.empty() && moves.back().root_x == 260;
  }));
  EXPECT_NE(events(log, "MotionNotify").back().state & 0x100, 0u) << "Button1 down while moving";
  ASSERT_TRUE(act("left_mouse_up", "{}").ok());
  EXPECT_TRUE(Xvfb::wait_until([&] { return events(log, "ButtonRelease").size() == 1; }));
  EXPECT_EQ(events(log, "ButtonRelease")[0].root_x, 260);
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
  EXPECT_EQ(held_here(), std::vector<MouseButton>{});

  // The person's Stop ends the session, which lets go of the button.
  ASSERT_TRUE(act("left_mouse_down", "{}").ok());
  EXPECT_TRUE(Xvfb::wait_until([&] { return events(log, "ButtonPress").size() == 2; }));
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{"button[1]"});
  end_screen_session(*screen_, "stopped by you");
  EXPECT_TRUE(Xvfb::wait_until([&] { return events(log, "ButtonRelease").size() == 2; }));
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
  EXPECT_EQ(held_here(), std::vector<MouseButton>{});
}

TEST_F(X11Actions, HoldKeyHoldsForItsDurationThenLetsGo) {
  const std::string log = key_window("held");
  enum class End { duration, stop, person };
  struct Case {
    const char* request;
    End end;
    std::vector<std::string> held;  // as xinput shows them during the hold
    std::vector<int> codes;         // pressed, and released again
    const char* error;              // empty: it succeeds
  };
  const Case cases[] = {
      {R"({"text": "shift", "duration": 3})", End::duration, {"key[50]"}, {50}, ""},
      // The stream's stop and the person's takeover end a long hold early, with nothing left down.
      {R"({"text": "ctrl+shift", "duration": 30})", End::stop, {"key[37]", "key[50]"}, {37, 50},
       "stopped on the computer"},
      {R"({"text": "alt", "duration": 30})", End::person, {"key[64]"}, {64}, "the person took over partway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto pressed = xev_keys(log, "KeyPress").size();
    const auto released = xev_keys(log, "KeyRelease").size();
    StopSignal stop;
    const auto start = std::chrono::steady_clock::now();
    auto held = std::async(std::launch::async, [&] {
      return testing::run_one_action(rt_, screen_, "hold_key", c.request, stop);
    });
    EXPECT_TRUE(Xvfb::wait_until([&] { return xvfb_->held_inputs() == c.held; }, 10s));
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the keys are down while it holds";
    if (c.end == End::stop) stop.request_stop();
    if (c.end == End::person) take_over();
    auto got = held.get();
    const auto took = std::chrono::steady_clock::now() - start;
    if (*c.error == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().text;
      EXPECT_EQ(got->detail, "held shift for 3.0s");
      EXPECT_GE(took, 3s);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, c.error);
    }
    EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
    EXPECT_TRUE(Xvfb::wait_until([&] { return xev_keys(log, "KeyRelease", released).size() >= c.codes.size(); }))
        << testing::read_file(log).value_or("");
    EXPECT_EQ(xev_keys(log, "KeyPress", pressed), c.codes);
    auto ups = xev_keys(log, "KeyRelease", released);
    std::sort(ups.begin(), ups.end());
    EXPECT_EQ(ups, c.codes) << "each key comes up once";
  }
}

TEST_F(X11Actions, NothingReachesTheAppsOwnWindow) {
  const std::string log = xev_window("own", "400x300+300+200", {"mouse", "keyboard"});
  const auto own = window_rect(find_window("own"));
  ASSERT_GT(own.width, 0);
  auto windows = std::make_shared<FakeOwnWindows>();
  windows->set_rects({own});
  screen_->set_own_windows(windows);
  const int cx = static_cast<int>(own.x + own.width / 2), cy = static_cast<int>(own.y + own.height / 2);
  // The pointer rests on the window for the actions that use it.
  ASSERT_TRUE(xvfb_->run({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy)}).ok());
  ASSERT_TRUE(Xvfb::wait_until([&] {
    auto moves = events(log, "MotionNotify");
    return !moves.empty() && std::make_pair(moves.back().root_x, moves.back().root_y) == std::make_pair(cx, cy);
  }));
  const auto seen_text = testing::read_file(log).value_or("");
  const auto seen = read_xev(seen_text).size();

  const std::string at = fmt::format("[{}, {}]", cx, cy);
  const std::string corner = fmt::format("[{}, {}]", own.x, own.y);
  const std::string outside = fmt::format("[{}, {}]", own.x - 50, own.y - 50);
  const std::string kOwnWindow = "that's Vantrel Marn's own window; Yeb can't click or scroll there (only the person can)";
  const std::string kOwnFocus =
      "Vantrel Marn's own window has the keyboard focus; Yeb can't type there. Click the app you mean first.";
  struct Case {
    std::string action, request, error;
    bool focus = false;  // the app says it has the keyboard focus
  };
  const Case cases[] = {
      {"left_click", R"({"coordinate": )" + at + "}", kOwnWindow},
      {"double_click", R"({"coordinate": )" + corner + "}", kOwnWindow},
      {"mouse_move", R"({"coordinate": )" + at + "}", kOwnWindow},
      {"scroll", R"({"coordinate": )" + at + "}", kOwnWindow},
      {"left_click_drag", R"({"start_coordinate": )" + outside + R"(, "coordinate": )" + at + "}", kOwnWindow},
      {"left_click_drag", R"({"start_coordinate": )" + at + R"(, "coordinate": )" + outside + "}", kOwnWindow},
      {"triple_click", "{}", kOwnWindow},
      {"scroll", "{}", kOwnWindow},
      {"left_mouse_down", "{}", kOwnWindow},
      {"type", R"({"text": "abc"})", kOwnFocus, true},
      {"key", R"({"text": "ctrl+a"})", kOwnFocus, true},
      {"hold_key", R"({"text": "shift", "duration": 0.2})", kOwnFocus, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.request);
    windows->set_focus(c.focus);
    auto got = act(c.action, c.request);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.error);
  }
  EXPECT_TRUE(testing::stays_for(300ms, [&] { return read_xev(testing::read_file(log).value_or("")).size() == seen; }));
  const auto after = read_xev(testing::read_file(log).value_or(""));
  EXPECT_EQ(after.size(), seen) << "xev saw input:\n" << testing::read_file(log).value_or("").substr(seen_text.size());
  EXPECT_EQ(pointer_at(), std::make_pair(cx, cy));

  // Once the window is no longer the app's, the same input reaches it.
  windows->set_rects({});
  windows->set_focus(false);
  ASSERT_TRUE(act("left_click", R"({"coordinate": )" + at + "}").ok());
  ASSERT_TRUE(act("type", R"({"text": "z"})").ok());
  EXPECT_TRUE(Xvfb::wait_until([&] { return !xev_keys(log, "KeyRelease").empty() && !events(log, "ButtonRelease").empty(); }))
      << testing::read_file(log).value_or("");
  EXPECT_EQ(events(log, "ButtonPress").size(), 1u);
}

TEST_F(X11Actions, FocusExpectationsFollowTheActiveWindow) {
  const std::string out = reading_terminal("expect");
  const auto terminal = active_window();
  ASSERT_NE(terminal, 0u);
  const std::string front = fmt::format("XTerm (window {} \"expect\")", terminal);
  struct Case {
    std::string action, request;
    std::string error;  // empty: it goes through
  };
  const Case cases[] = {
      {"type", R"({"text": "a", "expectApp": "xterm"})", ""},
      {"type", R"({"text": "b", "expectApp": " Term "})", ""},
      {"type", R"({"text": "c", "expectApp": "  "})", ""},
      {"type", R"({"text": "d", "expectWindow": )" + std::to_string(terminal) + "}", ""},
      {"key", R"({"text": "e", "expectApp": "XTERM", "expectWindow": )" + std::to_string(terminal) + "}", ""},
      {"type", R"({"text": "x", "expectApp": "Calculator"})",
       "the app in front is " + front +
           ", not Calculator; nothing was typed. Click into Calculator first, then take a screenshot to check it has the focus"},
      {"key", R"({"text": "x", "expectApp": "mail"})",
       "the app in front is " + front +
           ", not mail; nothing was typed. Click into mail first, then take a screenshot to check it has the focus"},
      {"hold_key", R"({"text": "x", "expectWindow": 12345})",
       "window 12345 doesn't have the keyboard focus (the front window is " + front + "); nothing was typed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.request);
    auto got = act(c.action, c.request);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().text;
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text, c.error);
    }
  }

  // A window that names no app: which app is in front can't be told, so nothing is typed.
  const std::string keys = key_window("nameless");
  auto unknown = act("type", R"({"text": "y", "expectApp": "xterm"})");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text, "can't tell which app is in front");
  // Another app in front: the first terminal's expectation refuses, the new one's passes.
  const std::string notes = reading_terminal("notes", {"-class", "Notes"});
  const auto other = active_window();
  ASSERT_NE(other, terminal);
  auto refused = act("type", R"({"text": "y", "expectApp": "xterm"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text,
            fmt::format("the app in front is Notes (window {} \"notes\"), not xterm; nothing was typed. Click into "
                        "xterm first, then take a screenshot to check it has the focus",
                        other));
  ASSERT_TRUE(act("type", R"({"text": "w\n", "expectApp": "notes"})").ok());
  EXPECT_EQ(line_from(notes).value_or("<none>"), "w");
  EXPECT_EQ(xev_keys(keys, "KeyPress"), std::vector<int>{});

  activate(terminal);
  ASSERT_TRUE(act("key", R"({"text": "Return", "expectApp": "xterm"})").ok());
  EXPECT_EQ(line_from(out).value_or("<none>"), "abcde");
}

// A screen larger than a screenshot may be: screenshot pixels map to several points each.
class X11BigScreen : public X11Actions {
 protected:
  Result<std::unique_ptr<Xvfb>> start_server() override { return Xvfb::start(2560, 1600); }
};

TEST_F(X11BigScreen, PixelsMapThroughTheScreenshotsScale) {
  forget_last_screenshot();
  const std::string log = xev_window("big", "500x400+1900+1100", {"mouse"});
  auto listed = act("displays", "{}");
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  ASSERT_EQ(listed->extra->at("displays").size(), 1u);
  const auto w = listed->extra->at("displays")[0].at("width").get<std::uint32_t>();
  const auto h = listed->extra->at("displays")[0].at("height").get<std::uint32_t>();
  EXPECT_LE(static_cast<double>(w) * h, 1150000.0);
  EXPECT_NEAR(static_cast<double>(w) / h, 1.6, 0.01);
  // The centre of a pixel, in points.
  auto point = [&](double x, double y) {
    return std::make_pair(static_cast<int>((x + 0.5) * 2560 / w), static_cast<int>((y + 0.5) * 1600 / h));
  };

  // Before any screenshot the default one's size applies, the same as a real one's.
  ASSERT_TRUE(act("mouse_move", fmt::format(R"({{"coordinate": [{}, {}]}})", w - 1, h - 1)).ok());
  EXPECT_EQ(pointer_at(), point(w - 1, h - 1));
  auto shot = act("screenshot", "{}");
  ASSERT_TRUE(shot.ok()) << shot.error().text;
  ASSERT_TRUE(shot->image);
  EXPECT_EQ(std::make_pair(shot->image->width, shot->image->height), std::make_pair(w, h));

  const double px = 2100.0 * w / 2560, py = 1300.0 * h / 1600;
  ASSERT_TRUE(act("left_click", fmt::format(R"({{"coordinate": [{}, {}]}})", px, py)).ok());
  EXPECT_TRUE(Xvfb::wait_until([&] { return events(log, "ButtonRelease").size() == 1; }))
      << testing::read_file(log).value_or("");
  auto presses = events(log, "ButtonPress");
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(std::make_pair(presses[0].root_x, presses[0].root_y), point(px, py));

  auto outside = act("left_click", fmt::format(R"({{"coordinate": [{}, 0]}})", w));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().text, fmt::format("({}, 0) is outside the screenshot ({}×{}); coordinates are in the last "
                                              "screenshot's pixels",
                                              w, w, h));
}

// Two monitors side by side, LEFT (the primary) and RIGHT at 960, 0, each 960 × 1080.
class X11TwoMonitors : public X11Actions {
 protected:
  Result<std::unique_ptr<Xvfb>> start_server() override { return testing::two_monitors(); }
};

TEST_F(X11TwoMonitors, AClickOnTheSecondMonitorsScreenshotLandsThere) {
  forget_last_screenshot();
  const std::string log = xev_window("right", "400x300+1100+100", {"mouse"});
  auto listed = act("displays", "{}");
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  const auto& displays = listed->extra->at("displays");
  ASSERT_EQ(displays.size(), 2u);
  std::optional<std::uint64_t> right;
  for (const auto& d : displays) {
    if (!d.at("primary").get<bool>()) right = d.at("index").get<std::uint64_t>();
  }
  ASSERT_TRUE(right);

  // Without a screenshot, pixels are the primary monitor's.
  ASSERT_TRUE(act("mouse_move", R"({"coordinate": [200, 150]})").ok());
  EXPECT_EQ(pointer_at(), std::make_pair(200, 150));

  auto shot = act("screenshot", fmt::format(R"({{"display": {}}})", *right));
  ASSERT_TRUE(shot.ok()) << shot.error().text;
  ASSERT_TRUE(shot->image);
  EXPECT_EQ(shot->image->space.area, (DesktopRect{960, 0, 960, 1080}));
  EXPECT_EQ(std::make_pair(shot->image->width, shot->image->height), std::make_pair(960u, 1080u));
  const std::pair<int, int> clicks[] = {{200, 150}, {439, 399}};
  for (auto [x, y] : clicks) {
    SCOPED_TRACE(x);
    const auto before = events(log, "ButtonRelease").size();
    ASSERT_TRUE(act("left_click", fmt::format(R"({{"coordinate": [{}, {}]}})", x, y)).ok());
    EXPECT_TRUE(Xvfb::wait_until([&] { return events(log, "ButtonRelease").size() == before + 1; }))
        << testing::read_file(log).value_or("");
    auto presses = events(log, "ButtonPress");
    ASSERT_EQ(presses.size(), before + 1);
    EXPECT_EQ(std::make_pair(presses.back().root_x, presses.back().root_y), std::make_pair(960 + x, y));
  }
  // The pointer maps through the last screenshot, which shows only one monitor.
  auto cursor = act("cursor_position", "{}");
  ASSERT_TRUE(cursor.ok()) << cursor.error().text;
  EXPECT_EQ(cursor->text, "439, 399");
  ASSERT_TRUE(xvfb_->run({"xdotool", "mousemove", "100", "100"}).ok());
  cursor = act("cursor_position", "{}");
  ASSERT_TRUE(cursor.ok()) << cursor.error().text;
  EXPECT_EQ(cursor->text, "The pointer is outside the last screenshot");
  EXPECT_TRUE(cursor->extra->at("coordinate").is_null());

  // The pixels of that screenshot stop at its monitor's edge.
  auto beyond = act("left_click", R"({"coordinate": [960, 10]})");
  ASSERT_FALSE(beyond.ok());
  EXPECT_NE(beyond.error().text.find("is outside the screenshot (960×1080)"), std::string::npos) << beyond.error().text;
}

}  // namespace
}  // namespace marn::x11
