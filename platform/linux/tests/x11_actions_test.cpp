// The computer-use actions through the real X11 backend on a private X server, checked by
// independent clients: an xterm that reads a line, and xev.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/async/async.hpp"
#include "core/screen/actions.hpp"
#include "core/screen/screen_control.hpp"
#include "core/screen/sessions.hpp"
#include "core/screen/tests/action_rig.hpp"
#include "platform/linux/tests/x11_input_fixture.hpp"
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
  std::string mouse_window() {
    const std::string log = xvfb_->temp_dir() + "/mouse.xev";
    EXPECT_TRUE(xvfb_->spawn({"xev", "-geometry", "400x300+100+100", "-name", "mouse", "-event", "mouse"}, log).ok());
    EXPECT_NE(find_window("mouse"), 0u);
    Xvfb::wait_until([&] { return testing::read_file(log).value_or("").find("MapNotify") != std::string::npos; });
    std::this_thread::sleep_for(300ms);
    return log;
  }
  std::vector<XEvent> events(const std::string& log, const std::string& type) {
    std::vector<XEvent> out;
    for (auto& e : read_xev(testing::read_file(log).value_or(""))) {
      if (e.type == type) out.push_back(e);
    }
    return out;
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
  std::thread person([&] {
    std::this_thread::sleep_for(150ms);
    take_over();
  });
  auto got = act("type", R"({"text": ")" + std::string(2000, 'Q') + R"("})");
  person.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text.rfind("the person took over partway (typed ", 0), 0u) << got.error().text;
  std::this_thread::sleep_for(300ms);
  auto keys = xvfb_->run({"xinput", "query-state", "Virtual core XTEST keyboard"});
  if (keys.ok()) {
    EXPECT_EQ(keys->find("=down"), std::string::npos) << *keys;
  }
}

}  // namespace
}  // namespace marn::x11
