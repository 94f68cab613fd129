// The screen service end to end: the devbox opens screen streams on a linked computer whose
// screen control runs on a FakeDesktop and whose actions are a stub, and reads the answers.

#include "core/screen/screen_service.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>
#include <thread>

#include "core/base/async/async.hpp"
#include "core/base/clock.hpp"
#include "core/screen/actions.hpp"
#include "core/screen/fake_desktop.hpp"
#include "core/screen/sessions.hpp"
#include "testing/activity.hpp"
#include "testing/app/zoza_harness.hpp"

namespace marn {
namespace {

using namespace marn::testing;

// The stub actions and what they saw. Shared by the test and the stream tasks.
struct Stub {
  struct Call {
    std::string action;
    SteadyClock::time_point started;
    SteadyClock::time_point ended;
  };
  std::mutex mu;
  std::vector<Call> calls;          // as they end
  std::vector<std::string> begun;  // as they start
  Flag gate;  // "gate" waits for it
  BlockingPool* pool = nullptr;
  bool real_actions = false;  // the computer-use actions in place of the stub

  std::vector<Call> all() {
    std::lock_guard lock(mu);
    return calls;
  }
  int count(std::string_view action) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.action == action; }));
  }
  int started(std::string_view action) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(begun.begin(), begun.end(), action));
  }
};

// The actions: "scroll" and "zoom" succeed; "left_click" lasts until the control epoch moves;
// "hold" lasts until the stop and then finishes its work (300 ms) before it returns; "gate"
// waits for the stub's gate; "big" gives a 600 kB image; anything else is unknown.
Task<Result<ActionOutcome>> stub_action(std::shared_ptr<Stub> stub, std::shared_ptr<ScreenControl> screen,
                                        std::string action, std::uint64_t epoch, StopSignal stop) {
  const auto started = SteadyClock::now();
  {
    std::lock_guard lock(stub->mu);
    stub->begun.push_back(action);
  }
  Result<ActionOutcome> out = Error(unknown_action_text(action));
  if (action == "scroll" || action == "zoom") {
    out = ActionOutcome{"scrolled down", std::string("scrolled"), std::nullopt, std::nullopt};
  } else if (action == "left_click") {
    auto changed = screen->control_changed().subscribe();
    if (changed.current() == epoch) (void)co_await next_of(changed, stop, deadline(20s));
    const bool person = screen->with_state([](const ScreenState& s) { return s.person_has_control; });
    out = control_epoch(*screen) != epoch ? Result<ActionOutcome>(Error(interrupted_text(person)))
                                          : ActionOutcome{"clicked", std::nullopt, std::nullopt, std::nullopt};
  } else if (action == "hold") {
    co_await stop.wait();
    co_await sleep_for(300ms);
    out = Error("stopped");
  } else if (action == "gate") {
    (void)co_await next_of(stub->gate, stop, deadline(20s));
    out = ActionOutcome{"opened", std::nullopt, std::nullopt, std::nullopt};
  } else if (action == "big") {
    ScreenshotImage image;
    image.bytes.assign(600000, 1);
    image.width = 10;
    image.height = 10;
    out = ActionOutcome{"big", std::nullopt, std::move(image), std::nullopt};
  }
  {
    std::lock_guard lock(stub->mu);
    stub->calls.push_back(Stub::Call{action, started, SteadyClock::now()});
  }
  co_return out;
}

Task<void> serve_with_stub(StreamTask task, std::shared_ptr<Stub> stub) {
  RunAction run = [stub](std::shared_ptr<ScreenControl> screen, std::string, std::string action, JsonValue,
                         std::uint64_t epoch, StopSignal stop) {
    return stub_action(stub, std::move(screen), std::move(action), epoch, std::move(stop));
  };
  if (stub->real_actions) run = computer_use_actions(*stub->pool);
  co_await serve_screen(std::move(task), *stub->pool, std::move(run));
}

// A pause in the live settings without its effects (streams reset, questions answered no): the
// screen service's own check of the gate is what the test sees.
void pause_quietly(SettingsStore& settings) {
  const SettingsEdit pause([](Settings& s) { s.paused_until = system_wall_clock().now_ms() + 60000; },
                           [](Settings&) { return false; }, false);
  (void)settings.change_settings(pause);
}

RgbaImage picture(std::uint32_t w, std::uint32_t h) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 90)};
  return img;
}

Durations short_limits() {
  Durations d;
  d.screen_hand_back_poll = 50ms;
  d.screen_idle_poll_cap = 50ms;
  d.screen_hand_back_grace = 50ms;
  d.screen_start_grace = 50ms;
  return d;
}

struct Linked {
  explicit Linked(bool ask = false, Durations d = short_limits(), bool real_actions = false)
      : l(ServeStream([stub = stub](StreamTask t) { return serve_with_stub(std::move(t), stub); }),
          [&](ZozaHarness& h) {
            stub->pool = &h.runtime().blocking();
            stub->real_actions = real_actions;
            h.services().screen->set_desktop(desktop);
            h.services().oversight.set_can_ask(true);
            (void)h.services().change_settings([&](Settings& s) {
              s.tiers.screen = true;
              s.screen_ask = ask;
            });
          },
          d) {
    desktop->set_capture(picture(1920, 1080));
  }
  ~Linked() { end_screen_session(screen(), "stopped by you"); }

  ScreenControl& screen() { return *l.h.services().screen; }
  int open(const json& request, bool auto_window = true) {
    auto opened = l.call("open", json{{"service", "screen"}, {"wait", true}, {"auto_window", auto_window}});
    EXPECT_EQ(opened["state"], "open") << opened.dump();
    const int id = opened["id"];
    send(id, request);
    return id;
  }
  void send(int id, const json& request) { (void)l.call("message", json{{"stream", id}, {"json", request}}); }
  json next(int id) { return l.messages(id, 1)[0]; }
  json answer(int id) {
    json got = next(id)["json"];
    return got;
  }
  // The session's person takes over (past any grace).
  void take_over() {
    screen().with_state([](ScreenState& s) { s.ignore_input_until_ms = 0; });
    on_person_input(screen());
  }
  std::string reset_reason(int id) {
    auto got = l.call("wait", json{{"stream", id}, {"until", "reset"}});
    return got["reset"].is_object() ? got["reset"].value("reason", "") : "";
  }
  std::vector<json> activity(std::string_view action) {
    return activity_lines(l.h.dir(), action);
  }
  std::optional<ScreenSession> session() {
    return screen().with_state([](const ScreenState& s) { return s.session; });
  }

  std::shared_ptr<Stub> stub = std::make_shared<Stub>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  LinkedComputer l;
};

json scroll(std::string by = "yeb") { return json{{"t", "screen"}, {"by", by}, {"action", "scroll"}}; }

TEST(ScreenService, AFirstMessageThatIsNoScreenRequestResetsTheStream) {
  Linked k;
  struct Case {
    const char* name;
    json message;
  };
  const Case cases[] = {
      {"binary", json{{"kind", 1}, {"base64", "AAEC"}}},
      {"another request", json{{"json", {{"t", "exec"}, {"action", "scroll"}}}}},
      {"not an object", json{{"json", json::array({"screen"})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = k.l.call("open", json{{"service", "screen"}, {"wait", true}});
    const int id = opened["id"];
    json body = c.message;
    body["stream"] = id;
    (void)k.l.call("message", body);
    EXPECT_EQ(k.reset_reason(id), "expected a screen request");
  }
  for (auto& a : k.l.h.activity()) EXPECT_EQ(a["kind"], "connected") << a.dump();  // nothing of screen control
}

TEST(ScreenService, ReleaseNeedsTheRequestersOwnSessionAndNoGate) {
  Linked k;
  EXPECT_EQ(k.answer(k.open(scroll("box")))["ok"], true);
  ASSERT_TRUE(k.session());

  const int other = k.open(json{{"t", "screen"}, {"by", "yeb"}, {"action", "release"}});
  EXPECT_EQ(k.answer(other), (json{{"action", "release"}, {"ok", true}, {"t", "result"}, {"text", "no session"}}));
  EXPECT_TRUE(k.session());

  // Paused after the stream opened: release still works.
  auto opened = k.l.call("open", json{{"service", "screen"}, {"wait", true}});
  const int own = opened["id"];
  pause_quietly(k.l.h.services());
  k.send(own, json{{"t", "screen"}, {"by", "box"}, {"action", "release"}});
  EXPECT_EQ(k.answer(own)["text"], "released");
  k.l.expect_clean_end(own);
  EXPECT_FALSE(k.session());
  EXPECT_EQ(k.activity("session_ended").at(0)["detail"], "Yeb finished");
}

TEST(ScreenService, OneQuestionStartsTheSessionForQueuedRequestsToo) {
  Linked k(true);
  const int first = k.open(scroll());
  EXPECT_EQ(k.answer(first),
            (json{{"message", "waiting for the person at the computer to allow screen control"}, {"t", "waiting"}}));
  // Opened once the first holds the screen: opened together, either could be first to ask.
  const int second = k.open(scroll());
  std::optional<PendingApproval> q;
  ASSERT_TRUE(eventually([&] {
    auto listed = k.l.h.services().oversight.approval_views();
    if (!listed.empty()) q = listed.front();
    return q.has_value();
  }));
  EXPECT_EQ(q->title, "Yeb wants to use your screen");
  EXPECT_EQ(q->kind, "screen");
  EXPECT_EQ(q->note, std::string(stop_hint()));
  ASSERT_TRUE(k.l.h.services().oversight.answer_approval(q->id, true));
  EXPECT_EQ(k.answer(first)["ok"], true);
  EXPECT_EQ(k.answer(second)["ok"], true);  // straight on: the session was there by then
  EXPECT_EQ(k.activity("use the screen").size(), 1u);
  EXPECT_EQ(k.activity("session_started").size(), 1u);
}

TEST(ScreenService, APauseDuringTheQuestionRefusesAfterTheYes) {
  Linked k(true);
  const int id = k.open(scroll());
  (void)k.next(id);  // waiting for the person
  std::optional<PendingApproval> q;
  ASSERT_TRUE(eventually([&] {
    auto listed = k.l.h.services().oversight.approval_views();
    if (!listed.empty()) q = listed.front();
    return q.has_value();
  }));
  pause_quietly(k.l.h.services());
  ASSERT_TRUE(k.l.h.services().oversight.answer_approval(q->id, true));
  EXPECT_EQ(k.answer(id), (json{{"message", "Marn is paused on the computer"}, {"t", "refused"}}));
  EXPECT_FALSE(k.session());
}

TEST(ScreenService, ASecondRequesterIsRefusedWithTheFirstsName) {
  Linked k;
  EXPECT_EQ(k.answer(k.open(scroll("box")))["ok"], true);
  EXPECT_EQ(k.answer(k.open(scroll("yeb"))),
            (json{{"message", "Your box is using the screen right now; one at a time"}, {"t", "refused"}}));
  EXPECT_EQ(k.answer(k.open(json{{"t", "screen"}, {"by", "box"}, {"action", "nope"}}))["message"],
            "unknown action nope; use a computer-use action (screenshot, zoom, left_click, type, key, scroll, ...)");
}

TEST(ScreenService, WhileThePersonHasControl) {
  Linked k;
  EXPECT_EQ(k.answer(k.open(scroll()))["ok"], true);
  k.take_over();

  const json refused = k.answer(k.open(scroll()));
  EXPECT_EQ(refused["message"].get<std::string>().size(), 222u);
  EXPECT_EQ(refused["message"], std::string(took_over_refusal()));

  json waiting = scroll();
  waiting["waitControl"] = 30;
  const int id = k.open(waiting);
  EXPECT_EQ(k.answer(id), (json{{"for", "control"},
                                {"message", "the person at the computer has control; waiting up to 30 s for them to "
                                            "hand it back"},
                                {"t", "waiting"}}));
  ASSERT_TRUE(eventually([&] { return session_view(k.screen()).waiting; }));
  EXPECT_TRUE(hand_back_control(k.screen(), "you handed control back"));
  EXPECT_EQ(k.answer(id)["ok"], true);

  k.take_over();
  waiting["waitControl"] = 1.5;  // fractions count; the text shows whole seconds
  const int late = k.open(waiting);
  (void)k.next(late);
  EXPECT_EQ(k.answer(late)["message"],
            "the person at the computer still has control after 1 s (they haven't pressed \"Hand back to Yeb\"). Tell "
            "them in chat what you need and try again later; don't retry in a loop");
}

TEST(ScreenService, HandOverWaitsForTheHandBack) {
  struct Case {
    const char* name;
    json duration;  // null: absent
    int shown;
  };
  const Case cases[] = {
      {"no duration", nullptr, 300}, {"above the cap", 5000, 1800}, {"a fraction below 1", 0.2, 1},
      {"not a number", "60", 300},
  };
  Linked k;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json request = {{"t", "screen"}, {"by", "yeb"}, {"action", "wait"}, {"handOver", true}, {"text", " \t\n "}};
    if (!c.duration.is_null()) request["duration"] = c.duration;
    const int id = k.open(request);
    const json waiting = k.answer(id);
    EXPECT_EQ(waiting["message"], fmt::format("handed control to the person; waiting up to {} s for them to hand it "
                                              "back",
                                              c.shown));
    EXPECT_EQ(session_view(k.screen()).hand_over_note, "Yeb handed you control.");  // white space only
    EXPECT_TRUE(hand_back_control(k.screen(), "you handed control back"));
    const json result = k.next(id);
    const std::string text = result["text"];
    // extra's keys take their sorted places: "control" before "ms".
    EXPECT_EQ(text.find(R"({"action":"wait","control":"handedBack","ms":)"), 0u) << text;
    EXPECT_EQ(result["json"]["waited"], 0);
    EXPECT_EQ(result["json"]["text"], "the person handed control back after 0 s");
    k.l.expect_clean_end(id);
  }
}

TEST(ScreenService, ScreenshotAfterAnInputActionOnly) {
  Linked k;
  json request = scroll();
  request["screenshotAfter"] = true;
  const int id = k.open(request);
  auto got = k.l.messages(id, 2);
  const json result = got[0]["json"];
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["image"]["mediaType"], "image/png");
  EXPECT_EQ(result["image"]["width"], 1429);  // 1920 × 1080 at fit_size
  EXPECT_EQ(result["space"]["width"], 1429);
  EXPECT_EQ(got[1]["kind"], 1);
  EXPECT_EQ(got[1]["size"].get<std::size_t>(), result["image"]["bytes"].get<std::size_t>() + 1);
  EXPECT_EQ(k.activity("scroll").at(0)["image"], result["image"]["saved"]);

  request["action"] = "zoom";
  const json zoomed = k.answer(k.open(request));
  EXPECT_FALSE(zoomed.contains("image"));
  EXPECT_EQ(zoomed["space"], result["space"]);  // the last space stands in
}

TEST(ScreenService, ATouchDuringThePauseLeavesNoScreenshot) {
  Durations d = short_limits();
  d.screenshot_after_pause = 2s;
  Linked k(false, d);
  json request = scroll();
  request["screenshotAfter"] = true;
  const int id = k.open(request);
  ASSERT_TRUE(eventually([&] { return k.stub->count("scroll") == 1; }));
  k.take_over();
  const json result = k.answer(id);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["text"], "done, but no screenshot after: the person took over partway");
  EXPECT_FALSE(result.contains("image"));
}

TEST(ScreenService, AnActionInterruptedByThePersonWaitsAndSaysSo) {
  Linked k;
  EXPECT_EQ(k.answer(k.open(scroll()))["ok"], true);
  json click = {{"t", "screen"}, {"by", "yeb"}, {"action", "left_click"}, {"waitControl", 60}};
  const int id = k.open(click);
  ASSERT_TRUE(eventually([&] { return k.stub->started("left_click") == 1; }));
  k.take_over();
  const json waiting = k.answer(id);
  EXPECT_EQ(waiting["for"], "control");
  // The person keeps control for a second; the action waits all along.
  EXPECT_TRUE(stays_for(1100ms, [&] { return session_view(k.screen()).waiting; }));
  EXPECT_TRUE(hand_back_control(k.screen(), "you handed control back"));
  const json result = k.answer(id);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["interrupted"], true);
  EXPECT_EQ(result["waited"], 1);
  EXPECT_EQ(result["text"], "interrupted: the person took over partway. They handed control back after 1 s. Take a "
                            "screenshot and check what changed before doing what's left");
  EXPECT_EQ(k.stub->count("left_click"), 1);  // not run again
  EXPECT_EQ(k.activity("interrupted").at(0)["detail"], "left_click: the person took over partway");
}

TEST(ScreenService, AStopInTheLockWaitNeverRunsTheAction) {
  Linked k;
  const int holder = k.open(json{{"t", "screen"}, {"by", "yeb"}, {"action", "gate"}});
  ASSERT_TRUE(eventually([&] { return k.session().has_value(); }));
  const int queued = k.open(scroll());
  EXPECT_TRUE(stays_for(100ms, [&] { return k.stub->started("scroll") == 0; }));  // it waits for the lock
  (void)k.l.call("reset", json{{"stream", queued}, {"reason", "the agent gave up"}});
  ASSERT_TRUE(eventually([&] { return k.l.h.services().status.get().active_streams == 1; }));
  k.stub->gate.set();
  EXPECT_EQ(k.answer(holder)["ok"], true);
  EXPECT_EQ(k.answer(k.open(scroll()))["ok"], true);  // the lock is free again
  EXPECT_EQ(k.stub->count("scroll"), 1);
}

TEST(ScreenService, AStoppedActionEndsBeforeTheNextOneStarts) {
  Linked k;
  const int holder = k.open(json{{"t", "screen"}, {"by", "yeb"}, {"action", "hold"}});
  ASSERT_TRUE(eventually([&] { return k.session().has_value(); }));
  const int next = k.open(scroll());
  EXPECT_TRUE(stays_for(100ms, [&] { return k.stub->started("scroll") == 0; }));  // it waits for the lock
  (void)k.l.call("reset", json{{"stream", holder}, {"reason", "the agent gave up"}});
  EXPECT_EQ(k.answer(next)["ok"], true);
  const auto calls = k.stub->all();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action, "hold");
  EXPECT_GE(calls[1].started, calls[0].ended);
  EXPECT_TRUE(k.session());  // a stop never ends the session
}

TEST(ScreenService, StarvedCreditAndAStopFreeTheLock) {
  Linked k;
  // The box grants no credit back: the 600 kB image can't all go out.
  const int starved = k.open(json{{"t", "screen"}, {"by", "yeb"}, {"action", "big"}}, false);
  ASSERT_TRUE(eventually([&] { return k.stub->count("big") == 1; }));
  const int next = k.open(scroll());
  EXPECT_TRUE(stays_for(200ms, [&] { return k.stub->started("scroll") == 0; }));  // it waits for the lock
  (void)k.l.call("reset", json{{"stream", starved}, {"reason", "the agent gave up"}});
  EXPECT_EQ(k.answer(next)["ok"], true);
}

TEST(ScreenService, TheComputerUseActionsThroughTheBox) {
  Linked k(false, short_limits(), true);
  const json shot = k.l.messages(k.open(json{{"t", "screen"}, {"by", "yeb"}, {"action", "screenshot"}}), 2)[0]["json"];
  EXPECT_EQ(shot["ok"], true) << shot.dump();
  EXPECT_EQ(shot["image"]["width"], 1429);

  const int id = k.open(json{{"t", "screen"}, {"by", "yeb"}, {"action", "left_click"},
                             {"coordinate", {714, 401}}, {"screenshotAfter", true}});
  auto got = k.l.messages(id, 2);
  EXPECT_EQ(got[0]["json"]["ok"], true) << got[0]["json"].dump();
  EXPECT_EQ(got[0]["json"]["image"]["mediaType"], "image/png");
  EXPECT_EQ(k.activity("left_click").at(0)["detail"], "left click at 714,401");

  const json typed = k.answer(k.open(json{{"t", "screen"}, {"by", "yeb"}, {"action", "type"}, {"text", "hi"}}));
  EXPECT_EQ(typed["ok"], true) << typed.dump();
  const json key = k.answer(k.open(json{{"t", "screen"}, {"by", "yeb"}, {"action", "key"}, {"text", "ctrl+s"}}));
  EXPECT_EQ(key["ok"], true) << key.dump();
  const json unknown = k.answer(k.open(json{{"t", "screen"}, {"by", "yeb"}, {"action", "Screenshot"}}));
  EXPECT_NE(unknown.dump().find("unknown action Screenshot"), std::string::npos) << unknown.dump();

  const auto jobs = k.desktop->input_jobs();
  ASSERT_EQ(jobs.size(), 3u);
  ASSERT_EQ(jobs[0].size(), 2u);
  EXPECT_EQ(std::get<MoveTo>(jobs[0][0]).x, 960);  // pixel 714 of 1429 is point 960 of 1920
  EXPECT_EQ(jobs[0][1], InputStep(ButtonStep{MouseButton::left, Direction::click}));
  EXPECT_EQ(jobs[1], std::vector<InputStep>{TextStep{"hi"}});
  EXPECT_EQ(jobs[2].size(), 4u);
}

}  // namespace
}  // namespace marn
