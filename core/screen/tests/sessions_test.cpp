#include "core/screen/sessions.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/base/durations.hpp"
#include "core/screen/fake_desktop.hpp"
#include "testing/activity.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Later;
using testing::stays_for;
using testing::TempDir;

// Short limits, so the timing rules show within a test.
Durations quick_limits() {
  Durations d;
  d.screen_idle = 600ms;
  d.screen_start_grace = 300ms;
  d.screen_hand_back_grace = 250ms;
  d.screen_idle_poll_cap = 50ms;
  d.screen_idle_poll_floor = 20ms;
  d.screen_hand_back_poll = 50ms;
  return d;
}

// A desktop whose watch start can be held, as a slow tap would be.
class SlowWatchDesktop : public FakeDesktop {
 public:
  std::unique_ptr<InputWatch> start_input_watch(PersonInputReport report) override {
    {
      std::unique_lock lock(m_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
    }
    return FakeDesktop::start_input_watch(std::move(report));
  }
  void hold() {
    std::lock_guard lock(m_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(m_);
    hold_ = false;
    cv_.notify_all();
  }
  void wait_entered() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return entered_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool entered_ = false;
};

struct Fixture {
  explicit Fixture(Durations d = quick_limits()) : limits(d) {}
  Durations limits;
  TempDir dir;
  Runtime rt;
  std::shared_ptr<SlowWatchDesktop> desktop = std::make_shared<SlowWatchDesktop>();
  std::shared_ptr<ScreenControl> screen =
      std::make_shared<ScreenControl>(ActivityLog::in(dir.path()), dir / "screens", desktop, limits);

  ~Fixture() {
    end_screen_session(*screen, "stopped by you");
    rt.shutdown(deadline(5s));
  }

  void start(std::string by = "yeb", bool asked = false) {
    ASSERT_TRUE(block_on(rt, start_screen_session(screen, std::move(by), asked, rt.blocking()), deadline(10s)));
  }
  Result<std::uint64_t> wait_back(std::chrono::nanoseconds limit, StopSignal stop = {}, std::string by = "yeb") {
    auto got = block_on(rt, wait_for_hand_back(screen, std::move(by), limit, stop, rt.blocking()), deadline(20s));
    if (!got) return Error("the test timed out");
    return std::move(*got);
  }
  // Person input once the grace is over.
  void take_over() {
    screen->with_state([](ScreenState& s) { s.ignore_input_until_ms = 0; });
    on_person_input(*screen);
  }
  std::vector<nlohmann::json> activity(std::string_view action) const {
    return marn::testing::activity_lines(dir.path(), action);
  }
  bool has_session() const {
    return screen->with_state([](const ScreenState& s) { return s.session.has_value(); });
  }
  std::uint32_t waiters() const {
    return screen->with_state([](const ScreenState& s) { return s.waiters; });
  }
};

// Whether input now would be past the start or hand-back grace.
bool past_grace(const ScreenControl& screen) {
  const auto until = screen.with_state([](const ScreenState& s) { return s.ignore_input_until_ms; });
  return screen.clock().now_ms() >= until;
}

TEST(ScreenSessions, StartingWithASessionRunningChangesNothing) {
  Fixture f;
  f.start("yeb");
  const auto before = f.screen->with_state([](const ScreenState& s) { return s; });
  f.start("box");
  const auto after = f.screen->with_state([](const ScreenState& s) { return s; });
  EXPECT_EQ(after.session, before.session);
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(f.desktop->watches_started(), 1);
  EXPECT_EQ(f.activity("session_started").size(), 1u);
  EXPECT_EQ(check_session_owner(*f.screen, "box").refusal, "Yeb is using the screen right now; one at a time");
}

TEST(ScreenSessions, TheGraceIsOnlyForAnAskedStart) {
  struct Case {
    const char* name;
    bool asked;
    bool taken_at_once;
  };
  for (const Case c : {Case{"not asked", false, true}, Case{"asked", true, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start("yeb", c.asked);
    EXPECT_TRUE(f.screen->has_input_watch());  // in place by the time "session_started" is written
    on_person_input(*f.screen);
    EXPECT_EQ(session_view(*f.screen).person_has_control, c.taken_at_once);
    if (!c.taken_at_once) {
      ASSERT_TRUE(eventually([&] { return past_grace(*f.screen); }));
      on_person_input(*f.screen);
      EXPECT_TRUE(session_view(*f.screen).person_has_control);
    }
  }
}

TEST(ScreenSessions, ASessionEndedWhileItsWatchStartsLeavesNothingRunning) {
  Fixture f;
  f.desktop->hold();
  auto started = f.rt.spawn(start_screen_session(f.screen, "yeb", false, f.rt.blocking()), "start");
  f.desktop->wait_entered();
  end_screen_session(*f.screen, "stopped by you");
  f.desktop->release();
  ASSERT_TRUE(eventually([&] { return started.is_set(); }));
  EXPECT_FALSE(f.screen->has_input_watch());
  EXPECT_TRUE(eventually([&] { return f.desktop->watches_running() == 0; }));
  EXPECT_TRUE(f.activity("session_started").empty());
  EXPECT_FALSE(f.has_session());
}

TEST(ScreenSessions, CheckingTheOwnerRefreshesLastMs) {
  Fixture f;
  EXPECT_EQ(check_session_owner(*f.screen, "yeb").kind, ScreenCheck::Kind::none);
  f.start("yeb");
  f.screen->with_state([](ScreenState& s) { s.session->last_ms = 5; });
  EXPECT_EQ(check_session_owner(*f.screen, "yeb").kind, ScreenCheck::Kind::agent);
  EXPECT_GT(f.screen->with_state([](const ScreenState& s) { return s.session->last_ms; }), 5u);
  f.take_over();
  EXPECT_EQ(check_session_owner(*f.screen, "yeb").kind, ScreenCheck::Kind::person);
  EXPECT_EQ(check_session_owner(*f.screen, "session:abc").kind, ScreenCheck::Kind::refused);
}

TEST(ScreenSessions, WaitForHandBackEndsInExactlyOneOfFourWays) {
  {
    SCOPED_TRACE("the agent has control already");
    Fixture f;
    f.start();
    EXPECT_EQ(f.wait_back(5s).value(), 0u);
    EXPECT_EQ(f.waiters(), 0u);
  }
  {
    SCOPED_TRACE("handed back after a second");
    Fixture f;
    f.start();
    f.take_over();
    std::thread person([&] {
      EXPECT_TRUE(eventually([&] { return session_view(*f.screen).waiting; }));
      // The person keeps control for a second, and the request keeps waiting all along.
      EXPECT_TRUE(stays_for(1100ms, [&] { return session_view(*f.screen).waiting; }));
      EXPECT_TRUE(hand_back_control(*f.screen, "you handed control back"));
    });
    auto got = f.wait_back(10s);
    person.join();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, 1u);
    EXPECT_EQ(f.waiters(), 0u);
  }
  {
    SCOPED_TRACE("stopped");
    Fixture f;
    f.start();
    f.take_over();
    StopSignal stop;
    std::thread stopper([&] {
      EXPECT_TRUE(eventually([&] { return f.waiters() == 1; }));
      stop.request_stop();
    });
    EXPECT_EQ(f.wait_back(10s, stop).error().text, "stopped on the computer");
    stopper.join();
    EXPECT_EQ(f.waiters(), 0u);
  }
  {
    SCOPED_TRACE("the session ended");
    Fixture f;
    f.start();
    f.take_over();
    std::thread ender([&] {
      EXPECT_TRUE(eventually([&] { return f.waiters() == 1; }));
      end_screen_session(*f.screen, "stopped by you");
    });
    EXPECT_EQ(f.wait_back(10s).error().text,
              "stopped: screen control ended on the computer while waiting for the person (stopped by you)");
    ender.join();
    EXPECT_EQ(f.waiters(), 0u);
  }
  {
    SCOPED_TRACE("the limit passed, the session kept fresh meanwhile");
    Fixture f;
    f.start();
    f.take_over();
    // The wait outlasts the idle limit, so the session survives only if the wait keeps it fresh.
    const auto before = f.screen->with_state([](const ScreenState& s) { return s.session->last_ms; });
    EXPECT_EQ(f.wait_back(1200ms).error().text,
              "the person at the computer still has control after 1 s (they haven't pressed \"Hand back to Yeb\"). "
              "Tell them in chat what you need and try again later; don't retry in a loop");
    EXPECT_GT(f.screen->with_state([](const ScreenState& s) { return s.session->last_ms; }), before);
    EXPECT_TRUE(f.has_session());  // waiting beyond the idle limit doesn't end it
    EXPECT_EQ(f.waiters(), 0u);
  }
  {
    SCOPED_TRACE("no session at all");
    Fixture f;
    EXPECT_EQ(f.wait_back(1s).error().text,
              "stopped: screen control ended on the computer while waiting for the person (session over)");
  }
}

TEST(ScreenSessions, PauseUnlessTakenOver) {
  Fixture f;
  f.start();
  auto pause = [&](std::uint64_t epoch, std::chrono::milliseconds d) {
    return block_on(f.rt, pause_unless_taken_over(d, f.screen, epoch), deadline(10s)).value();
  };
  const auto epoch = control_epoch(*f.screen);
  EXPECT_TRUE(pause(epoch, 50ms));
  // Moved already: fails at once, even with a long pause.
  EXPECT_EQ(pause(epoch - 1, 10s).error().text, "stopped: screen control ended on the computer");
  {
    Later person(100ms, [&] { f.take_over(); });
    EXPECT_EQ(pause(epoch, 10s).error().text, "the person took over partway");
  }
  StopSignal stop;
  stop.request_stop();
  auto stopped = block_on(f.rt, pause_unless_taken_over(10s, f.screen, control_epoch(*f.screen), stop), deadline(5s));
  EXPECT_EQ(stopped->error().text, "stopped on the computer");
}

TEST(ScreenSessions, IdleEndsTheSessionAlsoWhileThePersonHasControl) {
  for (bool person : {false, true}) {
    SCOPED_TRACE(person ? "the person has control" : "the agent has control");
    Fixture f;
    f.start();
    if (person) f.take_over();
    EXPECT_TRUE(eventually([&] { return !f.has_session(); }, 3s));
    // The line is appended just after the session ends, on the ending thread.
    std::vector<nlohmann::json> ended;
    EXPECT_TRUE(eventually([&] { return !(ended = f.activity("session_ended")).empty(); }));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["detail"], "idle for 2 minutes");
  }
}

TEST(ScreenSessions, RequestsKeepASessionFromGoingIdle) {
  Fixture f;
  f.start();
  // A second of requests, each within the 600 ms limit.
  EXPECT_TRUE(stays_for(1s, [&] {
    (void)check_session_owner(*f.screen, "yeb");
    return f.has_session();
  }, 100ms));
}

TEST(ScreenSessions, AutoHandBackAfterTheTimeWithoutInputNeverWithANote) {
  {
    SCOPED_TRACE("taken over");
    Durations d = quick_limits();
    d.screen_idle = 60s;
    Fixture f(d);
    f.screen->set_auto_hand_back_ms(1000);
    f.start();
    f.take_over();
    const auto last_input = SteadyClock::now();
    ASSERT_TRUE(eventually([&] { return !session_view(*f.screen).person_has_control; }, 3s));
    const auto after = SteadyClock::now() - last_input;
    EXPECT_GE(after, 1000ms);
    EXPECT_LE(after, 1500ms);  // the watch looks every 50 ms while the person has control
    // The line is appended just after control moves, on the watch's thread.
    std::vector<nlohmann::json> resumed;
    EXPECT_TRUE(eventually([&] { return !(resumed = f.activity("resumed")).empty(); }));
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0]["detail"], "handed back by itself after 1 s without your input");
  }
  {
    SCOPED_TRACE("handed over with a note");
    Fixture f;
    f.screen->set_auto_hand_back_ms(200);
    f.start();
    hand_over_control(*f.screen, "yeb", "please log in");
    (void)check_session_owner(*f.screen, "yeb");
    EXPECT_TRUE(stays_for(400ms, [&] { return session_view(*f.screen).person_has_control; }));
    EXPECT_TRUE(f.activity("resumed").empty());
  }
}

TEST(ScreenSessions, HandBackOpensAGraceAndOnlyCountsOnce) {
  Fixture f;
  f.start();
  f.take_over();
  EXPECT_TRUE(hand_back_control(*f.screen, "you handed control back"));
  EXPECT_FALSE(hand_back_control(*f.screen, "you handed control back"));
  EXPECT_EQ(f.activity("resumed").size(), 1u);
  const auto epoch = control_epoch(*f.screen);
  on_person_input(*f.screen);  // the click on Hand back itself
  EXPECT_FALSE(session_view(*f.screen).person_has_control);
  EXPECT_EQ(control_epoch(*f.screen), epoch);  // handing back never moved it either
  ASSERT_TRUE(eventually([&] { return past_grace(*f.screen); }));
  on_person_input(*f.screen);
  EXPECT_TRUE(session_view(*f.screen).person_has_control);
  EXPECT_EQ(f.activity("paused").size(), 2u);
}

TEST(ScreenSessions, Texts) {
  EXPECT_EQ(hand_over_text(std::nullopt, "box"), "Your box handed you control.");
  EXPECT_EQ(hand_over_text("log in", "box"), "log in");
  EXPECT_EQ(took_over_refusal().size(), 222u);
  EXPECT_EQ(interrupted_text(true), "the person took over partway");
}

}  // namespace
}  // namespace marn
