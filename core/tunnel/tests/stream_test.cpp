// The stream table end to end against the devbox: the OPEN gates, data both ways under the
// windows, the flow-control limit, frames that break the rules, and settings changes.

#include "core/tunnel/stream_table.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "core/base/clock.hpp"
#include "core/tunnel/host_policy.hpp"
#include "testing/app/zoza_harness.hpp"

namespace marn {
namespace {

using namespace marn::testing;

// A connection that is up with the devbox, served by `serve`.
struct Linked : LinkedComputer {
  explicit Linked(ServeStream serve) : LinkedComputer(std::move(serve)) {}
  json open(json body) {
    body["wait"] = true;
    return call("open", std::move(body));
  }
  json conn_body(json body) {
    body["conn"] = c->conn();
    return body;
  }
};

void set_settings(Services& s, const std::function<void(Settings&)>& fn) { (void)s.change_settings(fn); }

AllowedFolder folder(std::string path) {
  AllowedFolder f;
  f.path = std::move(path);
  return f;
}

// Lets the box open every kind of stream but the screen.
void switch_on_every_service(Services& services) {
  set_settings(services, [](Settings& s) {
    s.tiers.browser = true;
    s.tiers.commands = true;
    s.folders.push_back(folder("/w"));
  });
}

TEST(StreamGates, EveryRefusalHasItsReasonTextAndActivity) {
  const std::uint64_t later = system_wall_clock().now_ms() + 3600 * 1000;
  struct Case {
    const char* name;
    std::function<void(Settings&)> settings;
    json open;
    int reason;
    std::string text;
    std::string activity_host;  // empty: no activity
    int activity_port;
  };
  const Case cases[] = {
      {"home internet while paused", [&](Settings& s) { s.paused_until = later; },
       json{{"host", "example.com"}, {"port", 443}}, 17, "Marn is paused on the computer", "example.com", 443},
      {"home internet off", [](Settings& s) { s.tiers.home_internet = false; },
       json{{"host", "example.com"}, {"port", 443}}, 16, "Home internet is switched off on the computer",
       "example.com", 443},
      // Mail relay is refused even when the person listed the port.
      {"port 25 listed", [](Settings& s) { s.allowed_ports.push_back(25); }, json{{"host", "example.com"}, {"port", 25}},
       2, "port 25 is not allowed (web ports only)", "example.com", 25},
      {"a port not listed", [](Settings&) {}, json{{"host", "example.com"}, {"port", 22}}, 2,
       "port 22 is not allowed (web ports only)", "example.com", 22},
      {"a port absent", [](Settings&) {}, json{{"host", "example.com"}}, 2, "port 0 is not allowed (web ports only)",
       "example.com", 0},
      {"browser off", [](Settings&) {}, json{{"service", "browser"}}, 16,
       "Yeb's browser is switched off on the computer", "browser", 0},
      {"browser while paused", [&](Settings& s) { s.tiers.browser = true; s.paused_until = later; },
       json{{"service", "browser"}}, 17, "Marn is paused on the computer", "browser", 0},
      {"exec with commands off", [](Settings& s) { s.folders.push_back(folder("/w")); }, json{{"service", "exec"}},
       16, "Commands and files is switched off on the computer", "exec", 0},
      {"exec with no folder", [](Settings& s) { s.tiers.commands = true; }, json{{"service", "exec"}}, 18,
       "no folders are allowed for commands and files on the computer", "exec", 0},
      {"files while paused", [&](Settings& s) { s.tiers.commands = true; s.folders.push_back(folder("/w")); s.paused_until = later; },
       json{{"service", "files"}}, 17, "Marn is paused on the computer", "files", 0},
      {"screen off", [](Settings&) {}, json{{"service", "screen"}}, 16,
       "Screen control is switched off on the computer (only the person there can turn it on)", "screen", 0},
      {"screen while paused", [&](Settings& s) { s.tiers.screen = true; s.paused_until = later; },
       json{{"service", "screen"}}, 17, "Marn is paused on the computer", "screen", 0},
      // Not offered: refused without a record, as nothing was switched off.
      {"a service not offered", [](Settings&) {}, json{{"service", "printer"}}, 2,
       "this computer doesn't offer printer", "", 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Linked l(serve_hold());
    set_settings(l.h.services(), row.settings);
    auto stream = l.open(row.open);
    EXPECT_EQ(stream["state"], "failed");
    EXPECT_EQ(stream["open_fail"]["reason"], row.reason);
    EXPECT_EQ(stream["open_fail"]["text"], row.text);
    std::vector<json> refused;
    for (const auto& line : l.h.activity()) {
      if (line["kind"] == "refused") refused.push_back(line);
    }
    if (row.activity_host.empty()) {
      EXPECT_TRUE(refused.empty());
    } else {
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_EQ(refused[0]["host"], row.activity_host);
      EXPECT_EQ(refused[0]["port"], row.activity_port);
      EXPECT_EQ(refused[0]["reason"], row.text);
    }
  }
}

TEST(StreamGates, APauseThatRanOutNoLongerRefuses) {
  Linked l(serve_hold());
  set_settings(l.h.services(), [](Settings& s) { s.paused_until = system_wall_clock().now_ms() - 1000; });
  auto stream = l.open(json{{"host", "example.com"}, {"port", 443}});
  EXPECT_EQ(stream["state"], "open");
}

TEST(StreamGates, TheHostPolicyDecidesLast) {
  Linked l(serve_hold());
  auto stream = l.open(json{{"host", "127.0.0.1"}, {"port", 443}});
  EXPECT_EQ(stream["state"], "failed");
  auto expected = check_host("127.0.0.1");
  ASSERT_TRUE(expected);
  EXPECT_EQ(stream["open_fail"]["reason"], static_cast<int>(expected->reason));
  EXPECT_EQ(stream["open_fail"]["text"], expected->message);
}

TEST(Streams, CarryBytesBothWaysWithinTheWindows) {
  Linked l(serve_echo());
  auto stream = l.open(json{{"host", "example.com"}, {"port", 443}, {"keep", false}});
  ASSERT_EQ(stream["state"], "open");
  const int id = stream["id"];
  constexpr std::uint64_t kBytes = 3 * 1024 * 1024 + 17;  // many windows, and a piece left over
  (void)box("data", l.conn_body(json{{"stream", id}, {"bytes", kBytes}, {"end", true}}));
  auto done = box("wait", l.conn_body(json{{"until", "end"}, {"stream", id}, {"timeout", 30}}));
  EXPECT_EQ(done["received"], kBytes);
  EXPECT_EQ(done["sha256"], devbox_pattern_sha256(kBytes));
  EXPECT_TRUE(done["violations"].empty()) << done["violations"].dump();
  // The stream's task ended and left the table.
  EXPECT_TRUE(eventually([&] { return l.h.services().status.get().active_streams == 0; }));
}

TEST(Streams, TheCountsFollowTheTable) {
  auto probe = std::make_shared<StreamProbe>();
  Linked l(serve_hold(probe));
  switch_on_every_service(l.h.services());
  for (const json& open : {json{{"service", "browser"}}, json{{"service", "exec"}}, json{{"service", "files"}},
                           json{{"host", "example.com"}, {"port", 80}}}) {
    ASSERT_EQ(l.open(open)["state"], "open");
  }
  ASSERT_TRUE(eventually([&] { return l.h.services().status.get().active_streams == 4; }));
  auto status = l.h.services().status.get();
  EXPECT_EQ(status.browser_streams, 1u);
  EXPECT_EQ(status.command_streams, 2u);
  // A RESET from the box takes its stream out and stops its task.
  (void)box("reset", l.conn_body(json{{"stream", 2}, {"reason", "done"}}));
  ASSERT_TRUE(eventually([&] { return l.h.services().status.get().command_streams == 1; }));
  auto task = probe->get(2);
  ASSERT_TRUE(task);
  EXPECT_TRUE(eventually([&] { return task->stop.stopped(); }));
  EXPECT_TRUE(task->window.closed());
}

TEST(FlowControl, ExactlyTheWindowPassesAndOneByteMoreResets) {
  auto probe = std::make_shared<StreamProbe>();
  Linked l(serve_hold(probe));
  auto stream = l.open(json{{"host", "example.com"}, {"port", 443}, {"keep", false}});
  const int id = stream["id"];
  // The devbox keeps to its credit: exactly 262144 bytes, none credited back by the hold service.
  (void)box("data", l.conn_body(json{{"stream", id}, {"bytes", 262144}}));
  auto task = probe->wait_for(id);
  ASSERT_TRUE(task);
  ASSERT_TRUE(eventually([&] { return task->in_flight->load() == 262144; }));
  auto record = box("stream", l.conn_body(json{{"stream", id}}));
  EXPECT_EQ(record["state"], "open");
  EXPECT_FALSE(task->stop.stopped());
  // One byte past the credit.
  (void)box("data", l.conn_body(json{{"stream", id}, {"bytes", 1}, {"ignore_credit", true}}));
  record = box("wait", l.conn_body(json{{"until", "reset"}, {"stream", id}}));
  EXPECT_EQ(record["reset"]["by"], "computer");
  EXPECT_EQ(record["reset"]["reason"], "flow control violated");
  EXPECT_TRUE(eventually([&] { return task->stop.stopped(); }));
  EXPECT_TRUE(task->incoming.closed());
}

TEST(FlowControl, AFloodOfCreditNeitherOverflowsNorStallsTheStream) {
  auto probe = std::make_shared<StreamProbe>();
  Linked l(serve_hold(probe));
  auto stream = l.open(json{{"host", "example.com"}, {"port", 443}});
  const int id = stream["id"];
  auto task = probe->wait_for(id);
  ASSERT_TRUE(task);
  constexpr std::uint64_t kGrant = 0xFFFFFFFF;
  constexpr int kRepeat = 2000;
  (void)box("window", l.conn_body(json{{"stream", id}, {"credit", kGrant}, {"repeat", kRepeat}}));
  const std::uint64_t expected = kStreamWindow + kGrant * kRepeat;  // far beyond 32 bits
  EXPECT_TRUE(eventually([&] { return task->window.available() == expected; })) << task->window.available();
  EXPECT_EQ(box("stream", l.conn_body(json{{"stream", id}}))["state"], "open");
}

TEST(FlowControl, CreditBeyondTheLimitResetsTheStream) {
  auto probe = std::make_shared<StreamProbe>();
  Linked l(serve_hold(probe));
  auto stream = l.open(json{{"host", "example.com"}, {"port", 443}});
  const int id = stream["id"];
  auto task = probe->wait_for(id);
  ASSERT_TRUE(task);
  // Stands for some 2^30 WINDOW frames of the largest credit, too many to send in a test.
  task->window.add(kMaxSendCredit - task->window.available());
  (void)box("window", l.conn_body(json{{"stream", id}, {"credit", 1}}));
  auto record = box("wait", l.conn_body(json{{"until", "reset"}, {"stream", id}}));
  EXPECT_EQ(record["reset"]["reason"], "flow control violated");
}

// The box's side of one stream, stepped by hand against return_credit: it sends while it has
// credit, the consumer takes what was delivered at its own pace, and the WINDOW frames the core
// queues are read back as the box would. The box may run dry only when the core's unconsumed
// bytes fill all but the batch of the window.
TEST(FlowControl, BatchedCreditNeverLeavesTheBoxDryWhileTheCoreHasRoom) {
  enum class Pace { fast, slow_when_full, one_chunk_per_send };
  for (const Pace pace : {Pace::fast, Pace::slow_when_full, Pace::one_chunk_per_send}) {
    SCOPED_TRACE(static_cast<int>(pace));
    Runtime rt;
    StreamTask task;
    task.stream_id = 9;
    task.zoza_tx = ZozaTx::unbounded();
    task.in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
    task.owed = std::make_shared<std::atomic<std::uint64_t>>(0);
    constexpr std::uint64_t kTotal = 8u << 20;
    constexpr std::uint64_t kChunk = 20000;  // not a divisor of the batch
    std::uint64_t box_credit = kStreamWindow, sent = 0, consumed = 0, granted = 0, windows = 0;
    std::deque<std::uint64_t> unconsumed;
    std::uint64_t unconsumed_bytes = 0;
    auto consume_one = [&] {
      const std::uint64_t n = unconsumed.front();
      unconsumed.pop_front();
      unconsumed_bytes -= n;
      consumed += n;
      (void)block_on(rt, return_credit(task, static_cast<std::uint32_t>(n)));
      while (auto m = task.zoza_tx.try_recv()) {
        auto f = decode_frame(m->bytes);
        ASSERT_TRUE(f);
        const auto* w = std::get_if<frame::Window>(&*f);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->stream_id, 9u);
        EXPECT_GE(w->credit, kCreditReturnBatch);  // batched, never one per frame
        box_credit += w->credit;
        granted += w->credit;
        ++windows;
      }
    };
    while (consumed < kTotal) {
      if (sent < kTotal && box_credit > 0) {
        const std::uint64_t n = std::min({kChunk, box_credit, kTotal - sent});
        box_credit -= n;
        sent += n;
        task.in_flight->fetch_add(n);
        unconsumed.push_back(n);
        unconsumed_bytes += n;
        if (pace == Pace::fast) consume_one();
        if (pace == Pace::one_chunk_per_send && unconsumed.size() > 1) consume_one();
        continue;
      }
      if (sent < kTotal) {
        // The box is dry: the core may only be short of room, never sitting on what it owes.
        ASSERT_GT(unconsumed_bytes, kStreamWindow - kCreditReturnBatch) << "stalled after " << sent;
      }
      ASSERT_FALSE(unconsumed.empty());
      consume_one();
    }
    EXPECT_EQ(sent, kTotal);
    EXPECT_LT(consumed - granted, kCreditReturnBatch);
    EXPECT_EQ(task.in_flight->load(), consumed - granted);
    EXPECT_LE(windows, kTotal / kCreditReturnBatch);
  }
}

// Through the table and the devbox: a fast sink and a slow one both take far more than the
// window without the box's record showing a violation, with one WINDOW per batch.
TEST(FlowControl, BatchedCreditKeepsFastAndSlowStreamsMoving) {
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow" : "fast");
    ServeStream serve = slow ? ServeStream([](StreamTask task) -> Task<void> {
      Frame ok = frame::OpenOk{task.stream_id};
      co_await send_zoza_frame(task.zoza_tx, std::move(ok));
      for (;;) {
        auto in = co_await next_of(task.incoming, task.stop);
        if (!in || in->kind == StreamInput::Kind::end) break;
        (void)co_await sleep_for(1ms, task.stop);
        co_await return_credit(task, static_cast<std::uint32_t>(in->bytes.size()));
      }
    })
                             : serve_sink();
    Linked l(serve);
    auto stream = l.open(json{{"host", "example.com"}, {"port", 443}, {"keep", false}});
    const int id = stream["id"];
    const std::uint64_t bytes = slow ? (1u << 20) + 5 : (6u << 20) + 5;
    (void)box("data", l.conn_body(json{{"stream", id}, {"bytes", bytes}, {"timeout", 60}}));
    // Everything consumed: at most a batch short of it is still owed.
    auto done = box("wait", l.conn_body(json{{"until", "credit"}, {"stream", id},
                                             {"count", kStreamWindow - kCreditReturnBatch + 1}, {"timeout", 30}}));
    EXPECT_TRUE(done["violations"].empty()) << done["violations"].dump();
    const std::uint64_t credit = done["credit"];
    EXPECT_LT(kStreamWindow - credit, kCreditReturnBatch);
    EXPECT_LE(done["windows_received"].get<std::uint64_t>(), bytes / kCreditReturnBatch);
  }
}

// A stream that ends owing credit sends no WINDOW for it, before or after its END, and leaves
// the table clean.
TEST(FlowControl, AStreamThatEndsOwingCreditSendsNoWindowForIt) {
  Linked l(serve_echo());
  auto stream = l.open(json{{"host", "example.com"}, {"port", 443}, {"keep", false}});
  const int id = stream["id"];
  constexpr std::uint64_t kBytes = 3 * kCreditReturnBatch / 2;  // one batch returned, half owed
  (void)box("data", l.conn_body(json{{"stream", id}, {"bytes", kBytes}, {"end", true}}));
  auto done = box("wait", l.conn_body(json{{"until", "finished"}, {"stream", id}, {"timeout", 30}}));
  EXPECT_EQ(done["received"], kBytes);
  EXPECT_TRUE(done["violations"].empty()) << done["violations"].dump();
  EXPECT_TRUE(eventually([&] { return l.h.services().status.get().active_streams == 0; }));
  // Nothing arrives later either: a WINDOW for the gone stream would be a violation of the box's.
  EXPECT_TRUE(stays_for(50ms, [&] { return box("stream", l.conn_body(json{{"stream", id}}))["windows_received"] == 1; }));
  auto record = box("stream", l.conn_body(json{{"stream", id}}));
  EXPECT_EQ(record["windows_received"], 1);
  EXPECT_EQ(record["credit"], kStreamWindow - kBytes / 3);
  auto conn = box("connection", l.conn_body(json::object()));
  EXPECT_TRUE(conn["violations"].empty()) << conn["violations"].dump();
}

TEST(StreamFaults, ADuplicateOpenResetsTheIdAndEndsTheStreamThere) {
  auto probe = std::make_shared<StreamProbe>();
  Linked l(serve_hold(probe));
  auto stream = l.open(json{{"host", "example.com"}, {"port", 443}, {"id", 5}});
  ASSERT_EQ(stream["state"], "open");
  auto task = probe->wait_for(5);
  ASSERT_TRUE(task);
  (void)box("open", l.conn_body(json{{"host", "example.com"}, {"port", 443}, {"id", 5}, {"reuse", true}}));
  auto record = box("wait", l.conn_body(json{{"until", "reset"}, {"stream", 5}}));
  EXPECT_EQ(record["reset"]["reason"], "duplicate stream id");
  EXPECT_TRUE(eventually([&] { return task->stop.stopped(); }));
  EXPECT_EQ(probe->count(), 1);  // the second OPEN started nothing
}

// Holds its stream until stopped, then takes a while to report its end.
Task<void> linger(StreamTask task, std::shared_ptr<StreamProbe> probe) {
  probe->add(task);
  Frame ok = frame::OpenOk{task.stream_id};
  co_await send_zoza_frame(task.zoza_tx, std::move(ok));
  co_await task.stop.wait();
  (void)co_await sleep_for(std::chrono::milliseconds(300));
}

TEST(StreamFaults, TheLateEndOfAResetStreamLeavesANewStreamOfItsIdAlone) {
  auto probe = std::make_shared<StreamProbe>();
  Linked l([probe](StreamTask task) { return linger(std::move(task), probe); });
  ASSERT_EQ(l.open(json{{"host", "example.com"}, {"port", 443}, {"id", 9}})["state"], "open");
  auto first = probe->wait_for(9);
  ASSERT_TRUE(first);
  (void)box("reset", l.conn_body(json{{"stream", 9}, {"reason", "done"}}));
  ASSERT_TRUE(eventually([&] { return first->stop.stopped(); }));
  // The box opens the id again before the old task has reported its end.
  (void)box("open", l.conn_body(json{{"host", "example.com"}, {"port", 443}, {"id", 9}, {"reuse", true}}));
  ASSERT_TRUE(eventually([&] {
    auto t = probe->get(9);
    return t && !t->stop.stopped();
  }));
  auto second = probe->get(9);
  // The old task reports its end meanwhile.
  EXPECT_TRUE(stays_for(500ms, [&] { return !second->stop.stopped(); }));
  EXPECT_EQ(l.h.services().status.get().active_streams, 1u);
}

TEST(StreamFaults, FramesThatOnlyTravelToTheBoxAreAnsweredWithReset) {
  auto probe = std::make_shared<StreamProbe>();
  Linked l(serve_hold(probe));
  auto stream = l.open(json{{"host", "example.com"}, {"port", 443}, {"id", 7}});
  ASSERT_EQ(stream["state"], "open");
  auto task = probe->wait_for(7);
  ASSERT_TRUE(task);
  (void)box("send", l.conn_body(json{{"frame", json{{"type", 2}, {"id", 7}}}}));  // OPEN_OK from the box
  auto record = box("wait", l.conn_body(json{{"until", "reset"}, {"stream", 7}}));
  EXPECT_EQ(record["reset"]["reason"], "unexpected frame");
  // The computer's stream of that id goes on.
  EXPECT_TRUE(stays_for(50ms, [&] { return !task->stop.stopped(); }));
  EXPECT_EQ(l.h.services().status.get().active_streams, 1u);
}

TEST(StreamFaults, FramesForUnknownStreamsAreDropped) {
  Linked l(serve_echo());
  for (int type : {4, 5, 6, 7}) {  // DATA, WINDOW, END, RESET
    std::string payload = type == 5 ? std::string("AAAAAQ==") : std::string("aGk=");
    (void)box("send", l.conn_body(json{{"frame", json{{"type", type}, {"id", 99}, {"payload", payload}}}}));
  }
  // An echo round trip afterwards shows the connection is whole and nothing was answered.
  auto stream = l.open(json{{"host", "example.com"}, {"port", 443}});
  ASSERT_EQ(stream["state"], "open");
  (void)box("data", l.conn_body(json{{"stream", stream["id"]}, {"bytes", 1000}, {"end", true}}));
  auto done = box("wait", l.conn_body(json{{"until", "end"}, {"stream", stream["id"]}}));
  EXPECT_EQ(done["received"], 1000);
  EXPECT_TRUE(box("connection", l.conn_body(json::object()))["violations"].empty());
}

TEST(SettingsChanges, TurningATierOffResetsItsStreamsAndTellsTheBox) {
  auto probe = std::make_shared<StreamProbe>();
  Linked l(serve_hold(probe));
  switch_on_every_service(l.h.services());
  const json opens[] = {json{{"host", "example.com"}, {"port", 80}, {"id", 1}}, json{{"service", "browser"}, {"id", 2}},
                        json{{"service", "exec"}, {"id", 3}}, json{{"service", "files"}, {"id", 4}}};
  for (const auto& open : opens) ASSERT_EQ(l.open(open)["state"], "open");
  // A command runs; turning commands off stops it.
  auto registration = l.h.services().oversight.register_command(RunningCommand{"make", "/w", "yeb", 0, 0});
  const std::size_t controls_before = box("connection", l.conn_body(json::object()))["controls"].size();

  set_settings(l.h.services(), [](Settings& s) { s.tiers.commands = false; });

  for (int id : {3, 4}) {
    auto record = box("wait", l.conn_body(json{{"until", "reset"}, {"stream", id}}));
    EXPECT_EQ(record["reset"]["reason"], "stopped on the computer");
  }
  auto status = box("wait", l.conn_body(json{{"until", "controls"}, {"count", controls_before + 1}}));
  auto controls = box("connection", l.conn_body(json::object()))["controls"];
  const json& sent = controls[controls_before]["json"];
  EXPECT_EQ(sent["t"], "status");
  EXPECT_EQ(sent["tiers"]["commands"], false);
  EXPECT_TRUE(registration.stop.stopped());
  for (int id : {1, 2}) EXPECT_EQ(box("stream", l.conn_body(json{{"stream", id}}))["state"], "open");
  EXPECT_TRUE(eventually([&] {
    auto s = l.h.services().status.get();
    return s.active_streams == 2 && s.command_streams == 0 && s.browser_streams == 1;
  }));

  // A pause stops every stream of every kind.
  set_settings(l.h.services(), [](Settings& s) { s.paused_until = system_wall_clock().now_ms() + 60000; });
  for (int id : {1, 2}) {
    auto record = box("wait", l.conn_body(json{{"until", "reset"}, {"stream", id}}));
    EXPECT_EQ(record["reset"]["reason"], "stopped on the computer");
  }
  EXPECT_TRUE(eventually([&] { return l.h.services().status.get().active_streams == 0; }));
}

TEST(Streams, AFloodOfOpensIsServedAndCounted) {
  Linked l(serve_sink());
  auto flood = box("flood", l.conn_body(json{{"count", 300}, {"host", "example.com"}, {"port", 443}, {"wait", true},
                                              {"timeout", 30}}));
  EXPECT_EQ(flood["states"]["open"], 300);
  EXPECT_TRUE(eventually([&] { return l.h.services().status.get().active_streams == 300; }));
}

TEST(Streams, TheEndOfTheConnectionStopsEveryStream) {
  auto probe = std::make_shared<StreamProbe>();
  std::vector<std::uint32_t> ids;
  {
    Linked l(serve_hold(probe));
    for (int i = 0; i < 3; ++i) ids.push_back(l.open(json{{"host", "example.com"}, {"port", 443}})["id"]);
    ASSERT_TRUE(eventually([&] { return probe->count() == 3; }));
  }
  for (auto id : ids) {
    auto task = probe->get(id);
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->stop.stopped());
    EXPECT_TRUE(task->window.closed());
    EXPECT_TRUE(task->incoming.closed());
  }
}

TEST(StreamCounts, WakeWatchersOnlyWhenTheyChange) {
  ZozaHarness h;
  StreamTable table(StreamTable::Context{h.services_ptr(), ZozaTx::bounded(4), Queue<std::uint32_t>::unbounded(),
                                         serve_hold(), h.runtime().executor(), h.runtime().blocking()});
  const auto v0 = h.services().status.version();
  table.publish_counts();
  EXPECT_EQ(h.services().status.version(), v0);  // nothing differs from the zeros
  h.services().bytes_up += 10;
  table.publish_counts();
  EXPECT_EQ(h.services().status.version(), v0 + 1);
  EXPECT_EQ(h.services().status.get().bytes_up, 10u);
  table.publish_counts();
  EXPECT_EQ(h.services().status.version(), v0 + 1);
}

}  // namespace
}  // namespace marn
