#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>

#include "platform/linux/tests/x11_input_fixture.hpp"
#include "testing/eventually.hpp"

namespace marn::x11 {
namespace {

TEST_F(X11Input, TypesTextExactlyOnce) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"plain ASCII", "hello world 123"},
      {"shifted characters", "Hello, World! @#$%^&*()_+{}|:\"<>?~\\"},
      {"outside the layout", "é€ßΩ中😀"},
      {"repeats of bound characters", "aé€aé€ΩΩ é"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = reading_terminal("typing" + std::to_string(n++));
    auto done = desktop_->input({TextStep{c.text + "\n"}});
    ASSERT_TRUE(done.ok()) << done.error().full();
    EXPECT_EQ(line_from(path), c.text);
    EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
  }
}

TEST_F(X11Input, TypesKeysOfTheLayoutAndThoseItLacks) {
  auto path = reading_terminal("keys");
  auto done = desktop_->input({KeyStep{Key::character(U'A'), D::click},
                               KeyStep{Key::character(U'!'), D::click},
                               KeyStep{Key::character(U'é'), D::click},
                               KeyStep{Key::named(NamedKey::Kind::space), D::click},
                               KeyStep{Key::character(U'z'), D::click},
                               KeyStep{Key::named(NamedKey::Kind::return_), D::click}});
  ASSERT_TRUE(done.ok()) << done.error().full();
  EXPECT_EQ(line_from(path), "A!é z");
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
}

TEST_F(X11Input, TypedTextIgnoresHeldModifiers) {
  auto path = reading_terminal("modifiers");
  ASSERT_TRUE(desktop_->input({KeyStep{Key::named(NamedKey::Kind::control), D::press}}).ok());
  // Under the held Control these would be ^A and ^B.
  ASSERT_TRUE(desktop_->input({TextStep{"ab\n"}}).ok());
  EXPECT_EQ(line_from(path), "ab");
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{"key[37]"}) << "Control is held again";
  ASSERT_TRUE(desktop_->input({KeyStep{Key::named(NamedKey::Kind::control), D::release}}).ok());
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
}

TEST_F(X11Input, FollowsAChangeOfKeyboardLayout) {
  auto first = reading_terminal("layout-us");
  ASSERT_TRUE(desktop_->input({TextStep{"z\n"}}).ok());
  EXPECT_EQ(line_from(first), "z");
  ASSERT_TRUE(xvfb_->run({"setxkbmap", "-layout", "ru,us"}).ok());
  auto second = reading_terminal("layout-ru");
  // On the Russian group the z key types я: z itself now needs a bound key code.
  ASSERT_TRUE(desktop_->input({TextStep{"zя"}, KeyStep{Key::character(U'я'), D::click},
                               TextStep{"\n"}}).ok());
  EXPECT_EQ(line_from(second), "zяя");
}

TEST_F(X11Input, HeldKeyTypesOnce) {
  auto before = xvfb_->run({"xset", "q"});
  ASSERT_TRUE(before.ok());
  auto path = reading_terminal("hold");
  // Longer than the server's repeat delay (660 ms): without care the key would repeat.
  auto done = desktop_->input({KeyStep{Key::character(U'a'), D::press}, PauseStep{1500},
                               KeyStep{Key::character(U'a'), D::release}, TextStep{"\n"}});
  ASSERT_TRUE(done.ok()) << done.error().full();
  EXPECT_EQ(line_from(path), "a");
  auto after = xvfb_->run({"xset", "q"});
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before) << "the key repeats again afterwards";
}

TEST_F(X11Input, LetsGoOfWhatAnInterruptedJobPressed) {
  std::promise<Result<void>> answer;
  std::thread job([&] {
    answer.set_value(desktop_->input({KeyStep{Key::named(NamedKey::Kind::shift), D::press},
                                      KeyStep{Key::character(U'x'), D::press},
                                      ButtonStep{MouseButton::left, D::press}, PauseStep{5000},
                                      KeyStep{Key::character(U'y'), D::click}}));
  });
  EXPECT_TRUE(Xvfb::wait_until([&] { return xvfb_->held_inputs().size() == 3; }));
  desktop_->interrupt_input();
  auto result = answer.get_future().get();
  job.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "input stopped partway");
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
}

TEST_F(X11Input, InterruptLetsGoOfWhatEarlierJobsHeld) {
  // Held by one job, still held when the person takes over during the next.
  ASSERT_TRUE(desktop_->input({KeyStep{Key::named(NamedKey::Kind::control), D::press},
                               ButtonStep{MouseButton::left, D::press}})
                  .ok());
  ASSERT_EQ(xvfb_->held_inputs().size(), 2u);
  // The person takes over while the job runs.
  testing::Later person(std::chrono::milliseconds(100), [&] { desktop_->interrupt_input(); });
  auto result = desktop_->input({PauseStep{5000}});
  person.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "input stopped partway");
  EXPECT_TRUE(Xvfb::wait_until([&] { return xvfb_->held_inputs().empty(); })) << "a held button would drag";
  // A job after the takeover runs as usual.
  auto path = reading_terminal("after-interrupt");
  ASSERT_TRUE(desktop_->input({TextStep{"ok\n"}}).ok());
  EXPECT_EQ(line_from(path), "ok");
}

// A job whose caller gave up waiting (its limit is 10 s) behind a long one is dropped, not
// posted once the long one ends.
TEST_F(X11Input, AJobNobodyWaitsForIsNotPostedLater) {
  ASSERT_TRUE(desktop_->input({MoveTo{100, 100}}).ok());
  // Another caller asks for a move while the long job runs, and gives up waiting behind it.
  std::optional<Result<void>> late;
  testing::Later other(std::chrono::milliseconds(100), [&] { late = desktop_->input({MoveTo{500, 400}}); });
  EXPECT_TRUE(desktop_->input({PauseStep{12000}}).ok());
  other.join();
  ASSERT_TRUE(late);
  ASSERT_FALSE(late->ok());
  EXPECT_TRUE(testing::stays_for(std::chrono::milliseconds(500), [&] {
    auto now = desktop_->pointer();
    return now.ok() && now->x == 100 && now->y == 100;
  }));
  auto at = desktop_->pointer();
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->x, 100);
  EXPECT_EQ(at->y, 100);
}

TEST_F(X11Input, ThePersonsInputAloneInterruptsNothing) {
  std::atomic<int> reports{0};
  auto watch = desktop_->start_input_watch([&] { ++reports; });
  ASSERT_NE(watch, nullptr);
  auto path = reading_terminal("grace");
  // The person types while the agent's job pauses; a grace period may ignore that input, so
  // only the core decides to interrupt.
  testing::Later person(std::chrono::milliseconds(300), [&] { EXPECT_TRUE(xvfb_->run({"xdotool", "type", "p"}).ok()); });
  auto done = desktop_->input({PauseStep{1500}, TextStep{"agent\n"}});
  person.join();
  EXPECT_TRUE(done.ok()) << done.error().full();
  EXPECT_EQ(line_from(path), "pagent");
  EXPECT_GT(reports.load(), 0);
  watch.reset();
}

TEST_F(X11Input, ReleasesOfWhatIsNotHeldPostNothing) {
  const auto log = key_window("releases");
  // None of these is held: no event at all, and no Shift for the capital.
  ASSERT_TRUE(desktop_->input({KeyStep{Key::character(U'A'), D::release}, KeyStep{Key::character(U'é'), D::release},
                               KeyStep{Key::named(NamedKey::Kind::shift), D::release},
                               ButtonStep{MouseButton::left, D::release}, KeyStep{Key::character(U'z'), D::click}})
                  .ok());
  ASSERT_TRUE(Xvfb::wait_until([&] { return !xev_keys(log, "KeyRelease").empty(); }));
  EXPECT_TRUE(testing::stays_for(std::chrono::milliseconds(200), [&] {
    return xev_keys(log, "KeyPress").size() == 1 && xev_keys(log, "KeyRelease").size() == 1;
  }));
  EXPECT_EQ(xev_keys(log, "KeyPress"), std::vector<int>{52});
  EXPECT_EQ(xev_keys(log, "KeyRelease"), std::vector<int>{52});
}

// The key code that carries `keysym` in the server's key map, or 0.
int code_of(Xvfb& x, const std::string& keysym) {
  auto map = x.run({"xmodmap", "-pke"});
  if (!map.ok()) return -1;
  std::istringstream lines(*map);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("= " + keysym + " ") != std::string::npos || line.ends_with("= " + keysym)) {
      return std::stoi(line.substr(8));
    }
  }
  return 0;
}

TEST_F(X11Input, SpareCodesKeepTheirCharacterForTheHoldThenGoBack) {
  auto path = reading_terminal("hold-time");
  ASSERT_TRUE(desktop_->input({TextStep{"é\n"}}).ok());
  EXPECT_EQ(line_from(path), "é");
  const int code = code_of(*xvfb_, "eacute");
  ASSERT_GT(code, 0) << "bound while clients may still read it";
  // Well inside the 2 s hold, and with another character typed meanwhile, é keeps its code.
  Xvfb::sleep_ms(700);
  ASSERT_TRUE(desktop_->input({TextStep{"ñ"}}).ok());
  EXPECT_EQ(code_of(*xvfb_, "eacute"), code);
  EXPECT_TRUE(Xvfb::wait_until([&] { return code_of(*xvfb_, "eacute") == 0 && code_of(*xvfb_, "ntilde") == 0; },
                               std::chrono::seconds(6)))
      << "given back after the hold";
}

TEST_F(X11Input, SessionEndLetsGoOfEverything) {
  auto watch = desktop_->start_input_watch([] {});
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(desktop_->input({KeyStep{Key::named(NamedKey::Kind::control), D::press},
                               ButtonStep{MouseButton::right, D::press}})
                  .ok());
  ASSERT_TRUE(desktop_->input({KeyStep{Key::named(NamedKey::function(13)), D::press}}).ok());
  EXPECT_EQ(xvfb_->held_inputs().size(), 3u) << "held across jobs, F13 through a spare code";
  watch.reset();
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
}

TEST_F(X11Input, ClicksScrollsAndDragsLandWhereAsked) {
  const std::string log = xvfb_->temp_dir() + "/xev.txt";
  ASSERT_TRUE(xvfb_->spawn({"xev", "-geometry", "600x400+100+100", "-name", "clicks", "-event",
                            "button", "-event", "mouse"},
                           log)
                  .ok());
  ASSERT_NE(find_window("clicks"), 0u);
  struct Case {
    const char* name;
    std::vector<InputStep> steps;
    std::vector<std::string> types;
    std::vector<int> buttons;  // of the press and release events, in order
  };
  const Case cases[] = {
      {"left click", {MoveTo{300, 250}, ButtonStep{MouseButton::left, D::click}},
       {"ButtonPress", "ButtonRelease"}, {1, 1}},
      {"middle click", {MoveTo{310, 260}, ButtonStep{MouseButton::middle, D::click}},
       {"ButtonPress", "ButtonRelease"}, {2, 2}},
      {"right click", {MoveTo{320, 270}, ButtonStep{MouseButton::right, D::click}},
       {"ButtonPress", "ButtonRelease"}, {3, 3}},
      {"scroll down two lines", {MoveTo{330, 280}, ScrollStep{0, 2}},
       {"ButtonPress", "ButtonRelease", "ButtonPress", "ButtonRelease"}, {5, 5, 5, 5}},
      {"scroll up, left and right", {MoveTo{340, 290}, ScrollStep{0, -1}, ScrollStep{-1, 0}, ScrollStep{1, 0}},
       {"ButtonPress", "ButtonRelease", "ButtonPress", "ButtonRelease", "ButtonPress", "ButtonRelease"},
       {4, 4, 6, 6, 7, 7}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(desktop_->input(c.steps).ok());
    const auto& move = std::get<MoveTo>(c.steps[0]);
    std::vector<XEvent> buttons;
    ASSERT_TRUE(Xvfb::wait_until([&] {
      auto all = read_xev(testing::read_file(log).value_or(""));
      buttons.clear();
      for (std::size_t i = seen; i < all.size(); ++i) {
        if (all[i].type != "MotionNotify") buttons.push_back(all[i]);
      }
      if (buttons.size() < c.types.size()) return false;
      seen = all.size();
      return true;
    })) << testing::read_file(log).value_or("");
    ASSERT_EQ(buttons.size(), c.types.size());
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      EXPECT_EQ(buttons[i].type, c.types[i]) << i;
      EXPECT_EQ(buttons[i].button, c.buttons[i]) << i;
      EXPECT_EQ(buttons[i].root_x, move.x);
      EXPECT_EQ(buttons[i].root_y, move.y);
    }
  }

  // A drag: press at one point, motion with the button held, release at the other.
  ASSERT_TRUE(desktop_->input({MoveTo{200, 200}, ButtonStep{MouseButton::left, D::press},
                               MoveTo{450, 380}, ButtonStep{MouseButton::left, D::release}})
                  .ok());
  std::vector<XEvent> drag;
  ASSERT_TRUE(Xvfb::wait_until([&] {
    auto all = read_xev(testing::read_file(log).value_or(""));
    drag.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
    return !drag.empty() && drag.back().type == "ButtonRelease";
  }));
  std::erase_if(drag, [](const XEvent& e) { return e.type == "MotionNotify" && e.state == 0; });
  ASSERT_EQ(drag.size(), 3u);
  EXPECT_EQ(drag[0].type, "ButtonPress");
  EXPECT_EQ(drag[0].root_x, 200);
  EXPECT_EQ(drag[1].type, "MotionNotify");
  EXPECT_EQ(drag[1].state & 0x100u, 0x100u) << "moved with the left button held";
  EXPECT_EQ(drag[1].root_x, 450);
  EXPECT_EQ(drag[1].root_y, 380);
  EXPECT_EQ(drag[2].type, "ButtonRelease");
  EXPECT_EQ(drag[2].root_x, 450);
  EXPECT_EQ(xvfb_->held_inputs(), std::vector<std::string>{});
}

TEST_F(X11Input, RefusesBeforePostingAnything) {
  auto path = reading_terminal("refused");
  auto done = desktop_->input({TextStep{"ab"}, KeyStep{Key::named(NamedKey::function(25)), D::click}});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().text, "F25 isn't on this keyboard");
  ASSERT_TRUE(desktop_->input({TextStep{"c\n"}}).ok());
  EXPECT_EQ(line_from(path), "c") << "nothing of the refused job was typed";
}

}  // namespace
}  // namespace marn::x11
