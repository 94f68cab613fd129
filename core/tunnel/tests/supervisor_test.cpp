// The zoza supervisor and starting, stopping and forgetting the zoza, end to end against the
// devbox with shortened durations.

#include "core/tunnel/supervisor.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/app/zoza_control.hpp"
#include "core/model/zoza_file_io.hpp"
#include "testing/activity.hpp"
#include "testing/app/zoza_harness.hpp"

namespace marn {
namespace {

using namespace marn::testing;
using std::chrono::milliseconds;

TEST(ZozaDurations, HoldTheRealValues) {
  const Durations d;
  EXPECT_EQ(d.connect, std::chrono::seconds(20));
  EXPECT_EQ(d.ping_interval, std::chrono::seconds(20));
  EXPECT_EQ(d.silence_limit, std::chrono::seconds(50));
  EXPECT_EQ(d.backoff_first, std::chrono::seconds(1));
  EXPECT_EQ(d.backoff_max, std::chrono::seconds(60));
  EXPECT_EQ(d.backoff_reset_after, std::chrono::seconds(30));
  EXPECT_EQ(d.send_stall, std::chrono::seconds(20));
  EXPECT_EQ(d.stop_zoza, std::chrono::seconds(5));
  EXPECT_EQ(d.writer_drain, std::chrono::seconds(2));
}

TEST(Backoff, DoublesFromOneSecondUpToAMinute) {
  const Durations d;
  const std::pair<std::uint32_t, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16},
                                                 {6, 32}, {7, 60}, {8, 60}, {1000, 60}, {0xFFFFFFFF, 60}};
  for (auto [attempt, seconds] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(backoff_delay(attempt, d), std::chrono::seconds(seconds));
  }
}

TEST(Backoff, JitterIsUpToAQuarterAndVaries) {
  const milliseconds delay(60000);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const auto j = backoff_jitter(delay);
    ASSERT_GE(j.count(), 0);
    ASSERT_LE(j.count(), 15000);
    seen.insert(j.count());
  }
  // A clock's digits can repeat on every attempt; a real random source hardly ever does.
  EXPECT_GT(seen.size(), 150u);
  EXPECT_EQ(backoff_jitter(milliseconds(0)).count(), 0);
}

// Records every state the supervisor publishes, in order, from the status watch.
class StateLog {
 public:
  explicit StateLog(Services& s) : rx_(s.status.subscribe()), thread_([this] { run(); }) {}
  ~StateLog() {
    stop_.request_stop();
    thread_.join();
  }
  std::vector<std::pair<SteadyClock::time_point, ZozaState>> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  void run() {
    for (;;) {
      auto got = detail::wait_loop_blocking<ZozaStatus>(&rx_, make_limits(stop_), [this] { return rx_.try_next(); });
      if (!got) return;
      std::lock_guard lock(mu_);
      if (states_.empty() || !(states_.back().second == got->state)) states_.emplace_back(SteadyClock::now(), got->state);
    }
  }
  WatchReceiver<ZozaStatus> rx_;
  StopSignal stop_;
  mutable std::mutex mu_;
  std::vector<std::pair<SteadyClock::time_point, ZozaState>> states_;
  std::thread thread_;
};

Durations fast_backoff() {
  Durations d;
  d.backoff_first = milliseconds(40);
  d.backoff_max = milliseconds(400);
  d.backoff_reset_after = milliseconds(600);
  d.stop_zoza = milliseconds(1000);
  return d;
}

void stop_and_wait(ZozaHarness& h) {
  auto stopped = block_on(h.runtime(), stop_zoza(h.core(), ZozaCommand::stop), deadline(milliseconds(10000)));
  EXPECT_TRUE(stopped.has_value());
}

template <class S>
bool holds(const ZozaState& s) {
  return std::holds_alternative<S>(s);
}

TEST(Supervisor, RepeatedFailuresBackOffAndCount) {
  ZozaHarness h(serve_echo(), fast_backoff());
  h.pair();
  (void)box("script", json{{"default", json{{"status", 500}}}});
  StateLog log(h.services());
  const int first = connection_count() + 1;
  ASSERT_TRUE(start_zoza(h.core_ptr(), h.env()));
  constexpr int kAttempts = 8;
  (void)box("wait", json{{"until", "connections"}, {"count", first + kAttempts - 1}, {"timeout", 20}});
  stop_and_wait(h);
  (void)box("script", json{{"reset", true}});

  auto conns = box("connections")["connections"];
  std::vector<std::int64_t> starts;
  for (int i = first - 1; i < first - 1 + kAttempts; ++i) starts.push_back(conns[i]["started_ms"]);
  // 40, 80, 160, 320 and then 400 ms from the cap, each plus at most a quarter.
  const int expected[] = {40, 80, 160, 320, 400, 400, 400};
  for (int i = 0; i + 1 < kAttempts; ++i) {
    SCOPED_TRACE(i);
    const auto gap = starts[i + 1] - starts[i];
    EXPECT_GE(gap, expected[i]);
    EXPECT_LE(gap, expected[i] * 5 / 4 + 150);  // the slack covers a refused handshake
  }

  // connecting {1, none}, then {1, error}, {2, error} … and stopped at the end.
  auto states = log.states();
  ASSERT_GE(states.size(), 4u);
  const auto* c0 = std::get_if<zoza_state::Connecting>(&states[0].second);
  ASSERT_TRUE(c0);
  EXPECT_EQ(c0->attempt, 1u);
  EXPECT_FALSE(c0->last_error);
  const auto* c1 = std::get_if<zoza_state::Connecting>(&states[1].second);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->attempt, 1u);
  EXPECT_EQ(c1->last_error, "could not reach the box: HTTP error: 500 Internal Server Error");
  const auto* c2 = std::get_if<zoza_state::Connecting>(&states[2].second);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->attempt, 2u);
  EXPECT_TRUE(holds<zoza_state::Stopped>(states.back().second));
}

TEST(Supervisor, AConnectionThatHeldStartsTheCountAgain) {
  ZozaHarness h(serve_echo(), fast_backoff());
  h.pair();
  StateLog log(h.services());
  const int first = connection_count() + 1;
  // Two short-lived refusals first, so the count is at 3 when a connection holds.
  (void)box("script", json{{"queue", json::array({json{{"status", 500}}, json{{"status", 500}}})}});
  ASSERT_TRUE(start_zoza(h.core_ptr(), h.env()));
  (void)box("wait", json{{"until", "connections"}, {"count", first + 2}});
  (void)wait_hello(first + 2);
  // The box hears hello before the core has marked the connection up.
  ASSERT_TRUE(eventually([&] { return holds<zoza_state::Connected>(h.services().status.get().state); }));
  // The connection holds for longer than the reset limit.
  EXPECT_TRUE(stays_for(milliseconds(700), [&] { return holds<zoza_state::Connected>(h.services().status.get().state); }));
  (void)box("close", json{{"conn", first + 2}, {"code", 1000}, {"reason", "bye"}});
  (void)box("wait", json{{"until", "connections"}, {"count", first + 3}});
  stop_and_wait(h);

  std::vector<zoza_state::Connecting> connecting;
  for (const auto& [at, state] : log.states()) {
    if (const auto* c = std::get_if<zoza_state::Connecting>(&state)) connecting.push_back(*c);
  }
  // After the long connection: {1, its error}, then attempt 2.
  auto it = std::find_if(connecting.begin(), connecting.end(), [](const auto& c) {
    return c.last_error == std::optional<std::string>("the box closed the connection (bye)");
  });
  ASSERT_NE(it, connecting.end());
  EXPECT_EQ(it->attempt, 1u);
  ASSERT_NE(it + 1, connecting.end());
  EXPECT_EQ((it + 1)->attempt, 2u);
}

TEST(Supervisor, AReplacedZozaTriesAgain) {
  ZozaHarness h(serve_echo(), fast_backoff());
  h.pair();
  StateLog log(h.services());
  const int first = connection_count() + 1;
  (void)box("script", json{{"queue", json::array({json{{"on_hello", json{{"close", 4409}, {"reason", "newer"}}}}})}});
  ASSERT_TRUE(start_zoza(h.core_ptr(), h.env()));
  (void)wait_hello(first + 1);
  stop_and_wait(h);
  bool replaced = false;
  for (const auto& [at, state] : log.states()) {
    if (const auto* c = std::get_if<zoza_state::Connecting>(&state)) {
      replaced = replaced || c->last_error == std::optional<std::string>("replaced by a newer connection");
    }
  }
  EXPECT_TRUE(replaced);
}

// Notes, when the browser is closed, what the earlier revoke steps had done by then.
class CheckingBrowser final : public BrowserManager {
 public:
  CheckingBrowser(const std::filesystem::path& dir, std::function<void()> at_close)
      : BrowserManager(browser_profile_dir(dir)), at_close_(std::move(at_close)) {}
  std::optional<ChromeProgram> find_chrome() override { return std::nullopt; }
  Task<Result<void>> launch() override { co_return Ok{}; }
  Task<void> close() override {
    at_close_();
    co_return;
  }
  Task<std::optional<Result<std::string>>> ensure_running(StopSignal) override {
    co_return std::optional<Result<std::string>>(Error("no browser here"));
  }
  void start_presence_pill() override {}
  void end_browser_stream() override {}
  std::uint64_t users() const override { return 0; }

 private:
  std::function<void()> at_close_;
};

TEST(Supervisor, ARevokeForgetsTheZozaInOrderAndEnds) {
  TempDir dir;
  auto credentials = std::make_shared<FakeCredentialStore>(std::string(kCredential));
  std::atomic<bool> closed{false}, revoked_before_close{false}, erased_before_close{false};
  std::shared_ptr<Core> core;
  auto browser = std::make_shared<CheckingBrowser>(dir.path(), [&] {
    closed = true;
    revoked_before_close = std::holds_alternative<zoza_state::Revoked>(core->services->status.get().state);
    erased_before_close = !credentials->value().has_value() && !current_pairing(*core);
  });
  CorePlatform platform{nullptr, browser};
  platform.environment.durations = fast_backoff();
  auto opened = open_core(dir.path(), credentials, "Test computer", std::move(platform));
  ASSERT_TRUE(opened);
  core = *opened;
  ASSERT_TRUE(core->change_file([](ZozaFile& f) {
    Pairing p;
    p.device_id = kDeviceId;
    p.endpoint = devbox().ws_endpoint();
    p.api_base = devbox().http_url();
    f.pairing = p;
  }));
  (void)box("script", json{{"reset", true}});
  (void)box("device", json{{"credential", kCredential}, {"device_id", kDeviceId}});
  (void)box("script", json{{"queue", json::array({json{{"on_hello", json{{"close", 4401}, {"reason", "revoked"}}}}})}});
  Runtime rt;
  StateLog log(*core->services);
  const int before = connection_count();
  auto running = std::make_shared<StreamProbe>();
  ASSERT_TRUE(start_zoza(core, ZozaEnv{rt.executor(), rt.blocking(), serve_hold()}));
  ASSERT_TRUE(eventually([&] { return closed.load(); }));
  ASSERT_TRUE(eventually([&] { return core->with_zoza_task([](auto& slot) { return slot && slot->ended.is_set(); }); }));

  EXPECT_TRUE(revoked_before_close);
  EXPECT_TRUE(erased_before_close);
  EXPECT_TRUE(holds<zoza_state::Revoked>(core->services->status.get().state));
  auto saved = load_zoza_file(dir.path());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->pairing);
  bool unlinked_by_box = false;
  for (const auto& j : testing::activity_of_kind(dir.path(), "unlinked")) unlinked_by_box = j["by"] == "box";
  EXPECT_TRUE(unlinked_by_box);
  EXPECT_TRUE(stays_for(milliseconds(200), [&] { return connection_count() == before + 1; }));  // no further attempt
  rt.shutdown(deadline(milliseconds(5000)));
}

TEST(Supervisor, AStopBeforeItRunsMakesNoAttempt) {
  ZozaHarness h;
  Watch<ZozaCommand> command(ZozaCommand::run);
  auto rx = command.subscribe();
  command.set(ZozaCommand::stop);
  const int before = connection_count();
  auto ran = block_on(h.runtime(), zoza_task(h.config(), h.core_ptr(), rx, h.env()), deadline(milliseconds(5000)));
  EXPECT_TRUE(ran.has_value());
  EXPECT_TRUE(holds<zoza_state::Stopped>(h.services().status.get().state));
  EXPECT_EQ(connection_count(), before);
}

TEST(Supervisor, AStopDuringALongBackOffEndsAtOnce) {
  Durations slow;
  slow.backoff_first = std::chrono::seconds(60);
  ZozaHarness h(serve_echo(), slow);
  h.pair();
  (void)box("script", json{{"default", json{{"status", 500}}}});
  const int first = connection_count() + 1;
  ASSERT_TRUE(start_zoza(h.core_ptr(), h.env()));
  (void)box("wait", json{{"until", "connections"}, {"count", first}});
  ASSERT_TRUE(eventually([&] {
    const auto state = h.services().status.get().state;
    const auto* c = std::get_if<zoza_state::Connecting>(&state);
    return c && c->last_error;
  }));
  const auto asked = SteadyClock::now();
  stop_and_wait(h);
  EXPECT_LT(SteadyClock::now() - asked, milliseconds(1000));
  EXPECT_TRUE(holds<zoza_state::Stopped>(h.services().status.get().state));
  (void)box("script", json{{"reset", true}});
  EXPECT_EQ(connection_count(), first);
}

TEST(ZozaStart, RefusesWithoutWhatItNeeds) {
  struct Case {
    const char* name;
    bool paired;
    std::optional<std::string> credential;
    std::optional<std::string> store_failure;
    std::string endpoint;
    std::string text;
  };
  const Case cases[] = {
      {"no pairing", false, kCredential, std::nullopt, devbox().ws_endpoint(), "not linked to a box yet"},
      {"no credential", true, std::nullopt, std::nullopt, devbox().ws_endpoint(),
       "the zoza credential is missing; zoza again"},
      {"the store fails", true, kCredential, "the keyring is locked", devbox().ws_endpoint(), "the keyring is locked"},
      // The credential must never travel in the clear to a box off this computer.
      {"ws to another host", true, kCredential, std::nullopt, "ws://box.example/zoza",
       "ws://box.example/zoza: the box must be reached over wss"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ZozaHarness h;
    if (row.paired) h.pair(row.endpoint);
    if (!row.credential) {
      ASSERT_TRUE(h.credentials().erase());
    }
    h.credentials().fail_with(row.store_failure);
    const int before = connection_count();
    auto started = start_zoza(h.core_ptr(), h.env());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, row.text);
    EXPECT_FALSE(h.core().with_zoza_task([](auto& slot) { return slot.has_value(); }));
    EXPECT_EQ(connection_count(), before);
  }
}

TEST(ZozaStart, IsIdempotentAndUsesTheStoredDeviceName) {
  ZozaHarness h;
  h.pair();
  ASSERT_TRUE(h.core().change_file([](ZozaFile& f) { f.pairing->device_name = "Named at pairing"; }));
  const int first = connection_count() + 1;
  ASSERT_TRUE(start_zoza(h.core_ptr(), h.env()));
  ASSERT_TRUE(start_zoza(h.core_ptr(), h.env()));
  auto hello = wait_hello(first)["hello"];
  EXPECT_EQ(hello["name"], "Named at pairing");
  EXPECT_TRUE(stays_for(milliseconds(200), [&] { return connection_count() == first; }));
  stop_and_wait(h);
  EXPECT_TRUE(holds<zoza_state::Stopped>(h.services().status.get().state));
  EXPECT_FALSE(h.core().with_zoza_task([](auto& slot) { return slot.has_value(); }));
  // Stopping an empty slot returns at once.
  const auto asked = SteadyClock::now();
  stop_and_wait(h);
  EXPECT_LT(SteadyClock::now() - asked, milliseconds(100));
}

TEST(ZozaStart, StartsAgainAfterTheSupervisorEnded) {
  ZozaHarness h;
  h.pair();
  const int first = connection_count() + 1;
  ASSERT_TRUE(start_zoza(h.core_ptr(), h.env()));
  (void)wait_hello(first);
  // The supervisor ends by itself, as after a revoke.
  h.core().with_zoza_task([](auto& slot) { slot->command.set(ZozaCommand::stop); });
  ASSERT_TRUE(eventually([&] { return h.core().with_zoza_task([](auto& slot) { return slot->ended.is_set(); }); }));
  ASSERT_TRUE(start_zoza(h.core_ptr(), h.env()));
  (void)wait_hello(first + 1);
  stop_and_wait(h);
}

TEST(ZozaStop, ReturnsWithinItsLimitFromAStuckConnection) {
  Durations limits;
  limits.stop_zoza = milliseconds(300);
  limits.writer_drain = milliseconds(3000);  // longer than the stop limit
  ZozaHarness h(serve_echo(), limits);
  h.pair();
  // A box that goes silent: the close is never answered, so the writer waits on.
  (void)box("script", json{{"queue", json::array({json{{"on_hello", json{{"silent", true}}}}})}});
  const int first = connection_count() + 1;
  ASSERT_TRUE(start_zoza(h.core_ptr(), h.env()));
  (void)wait_hello(first);
  ASSERT_TRUE(eventually([&] { return box("connection", json{{"conn", first}})["silent"] == true; }));
  const auto asked = SteadyClock::now();
  stop_and_wait(h);
  const auto took = SteadyClock::now() - asked;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(1500));
  EXPECT_FALSE(h.core().with_zoza_task([](auto& slot) { return slot.has_value(); }));
  // Left alone, it still ends.
  EXPECT_TRUE(eventually([&] { return holds<zoza_state::Stopped>(h.services().status.get().state); }));
}

TEST(UnlinkLocal, StopsTheWorkBeforeTheCredentialEvenWhenThatFails) {
  ZozaHarness h;
  h.pair();
  auto registration = h.services().oversight.register_command(RunningCommand{"sleep 9", "/w", "yeb", 0, 0});
  auto question = h.services().oversight.post_approval(PendingApproval{"run", "Run?", "", "yeb", std::nullopt, std::nullopt, 0, 0}, 1);
  h.credentials().fail_with("the keyring is locked");
  auto unlinked = unlink_local(h.core());
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().text, "the keyring is locked");
  EXPECT_TRUE(registration.stop.stopped());
  EXPECT_TRUE(h.services().oversight.approval_views().empty());
  auto answer = question.second.try_recv();
  EXPECT_EQ(answer, std::optional<bool>(false));
  EXPECT_TRUE(current_pairing(h.core()));  // kept while the credential is

  h.credentials().fail_with(std::nullopt);
  ASSERT_TRUE(unlink_local(h.core()));
  EXPECT_FALSE(current_pairing(h.core()));
  EXPECT_FALSE(h.credentials().value());
  auto saved = load_zoza_file(h.dir());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->pairing);
}

}  // namespace
}  // namespace marn
