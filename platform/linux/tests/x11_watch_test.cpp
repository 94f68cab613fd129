#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/linux/tests/xvfb_harness.hpp"
#include "testing/eventually.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_input_watch.hpp"

namespace marn::x11 {
namespace {

using testing::Xvfb;

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

bool has_thread(const std::string& name) {
  auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

class X11Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = Xvfb::start(1280, 800);
    ASSERT_TRUE(x.ok()) << x.error().full();
    xvfb_ = std::move(*x);
    ASSERT_TRUE(xvfb_->run({"xdotool", "mousemove", "600", "400"}).ok());
  }
  // The movement count is shared by every watch, so each case starts in a fresh window.
  static void new_movement_window() { Xvfb::sleep_ms(1100); }

  std::unique_ptr<Xvfb> xvfb_;
};

TEST_F(X11Watch, ReportsThePersonsInput) {
  std::atomic<int> reports{0};
  auto watch = X11InputWatch::start(xvfb_->display(), std::make_shared<OwnEventLog>(),
                                    [&] { ++reports; });
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(has_thread(X11InputWatch::kThreadName));
  struct Case {
    const char* name;
    std::vector<std::string> play;
    bool reported;
  };
  const Case cases[] = {
      // Holding Shift alone is not taking over; nor is a twitch of the mouse.
      {"a modifier alone", {"xdotool", "key", "shift"}, false},
      {"a small movement", {"xdotool", "mousemove_relative", "--", "10", "5"}, false},
      {"a key", {"xdotool", "key", "a"}, true},
      {"a click", {"xdotool", "click", "1"}, true},
      {"a scroll", {"xdotool", "click", "5"}, true},
      {"a movement of 30 pixels", {"xdotool", "mousemove_relative", "--", "-30", "0"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_movement_window();
    reports = 0;
    ASSERT_TRUE(xvfb_->run(c.play).ok());
    if (c.reported) {
      EXPECT_TRUE(Xvfb::wait_until([&] { return reports.load() > 0; }));
    } else {
      EXPECT_TRUE(testing::stays_for(std::chrono::milliseconds(400), [&] { return reports.load() == 0; }));
    }
  }
}

TEST_F(X11Watch, IgnoresTheAppsOwnInput) {
  std::atomic<int> reports{0};
  {
    X11Desktop desktop(xvfb_->display());
    auto watch = desktop.start_input_watch([&] { ++reports; });
    ASSERT_NE(watch, nullptr);
    new_movement_window();
    auto done = desktop.input({MoveTo{100, 100}, ButtonStep{MouseButton::left, Direction::click},
                               MoveTo{900, 700}, ScrollStep{0, 3}, TextStep{"Ab é"},
                               KeyStep{Key::character(U'Z'), Direction::click}});
    ASSERT_TRUE(done.ok()) << done.error().full();
    EXPECT_TRUE(testing::stays_for(std::chrono::milliseconds(400), [&] { return reports.load() == 0; }));
    // The person, right after: still theirs.
    ASSERT_TRUE(xvfb_->run({"xdotool", "key", "b"}).ok());
    EXPECT_TRUE(Xvfb::wait_until([&] { return reports.load() == 1; }));
  }
}

TEST_F(X11Watch, StopsWithinItsLimit) {
  auto watch = X11InputWatch::start(xvfb_->display(), std::make_shared<OwnEventLog>(), [] {});
  ASSERT_NE(watch, nullptr);
  auto started = std::chrono::steady_clock::now();
  watch.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, X11InputWatch::kStopLimit);
  EXPECT_TRUE(Xvfb::wait_until([] { return !has_thread(X11InputWatch::kThreadName); },
                               std::chrono::milliseconds(500)));
}

TEST_F(X11Watch, CantStartWithoutADisplay) {
  EXPECT_EQ(X11InputWatch::start("unix:65533", std::make_shared<OwnEventLog>(), [] {}), nullptr);
  EXPECT_TRUE(Xvfb::wait_until([] { return !has_thread(X11InputWatch::kThreadName); },
                               std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace marn::x11
