#include "core/app/serve_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/app/core.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "testing/activity.hpp"
#include "testing/temp_dir.hpp"
#include "core/tunnel/frame.hpp"
#include "core/tunnel/stream_table.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A stream handed over by hand, as the connection's table would (through its guard): the test
// reads what the service sends to the box from the zoza queue and the ids from the ended
// channel.
struct StreamRig {
  testing::TempDir dir;
  Runtime rt;
  std::shared_ptr<Services> services =
      std::make_shared<Services>(ActivityLog::in(dir.path()), nullptr, nullptr, Settings{},
                                 std::make_shared<ZozaStore>(dir.path(), ZozaFile{}));
  ZozaTx zoza = ZozaTx::bounded(kOutgoingQueueMessages);
  Queue<std::uint32_t> ended = Queue<std::uint32_t>::unbounded();

  StreamTask task(StreamKind kind, OpenTarget target, std::uint32_t id = 7) {
    return StreamTask{std::move(target), services, zoza, Credit(kStreamWindow),
                      std::make_shared<std::atomic<std::uint64_t>>(0), StopSignal{}, id,
                      Queue<StreamInput>::unbounded(), kind};
  }

  // Runs serve_stream to its end on the runtime, in the table's guard.
  bool serve(StreamTask task) {
    auto done = block_on(rt, serve_guarded(stream_server(StreamEnv{rt.blocking()}), std::move(task), ended),
                         deadline(20s));
    return done.has_value();
  }

  std::vector<Frame> frames() {
    std::vector<Frame> out;
    while (auto m = zoza.try_recv()) {
      auto f = decode_frame(m->bytes);
      EXPECT_TRUE(f) << "the service sent a frame that doesn't decode";
      if (f) out.push_back(std::move(*f));
    }
    return out;
  }
  std::vector<std::uint32_t> ended_ids() {
    std::vector<std::uint32_t> out;
    while (auto id = ended.try_recv()) out.push_back(*id);
    return out;
  }
  std::vector<json> activity() const { return testing::activity_lines(dir.path()); }
};

OpenTarget service(std::string name) {
  OpenTarget t;
  t.service = std::move(name);
  return t;
}

OpenTarget destination(std::string host, std::uint16_t port) {
  OpenTarget t;
  t.host = std::move(host);
  t.port = port;
  return t;
}

// The commands, files and screen services end their own streams; the id still comes back once, from
// the guard, after the service returned.
TEST(ServeStream, HandsBackTheIdOfAServiceStreamOnce) {
  struct Case {
    const char* name;
    StreamKind kind;
    const char* service;
  };
  const Case cases[] = {
      {"exec", StreamKind::exec, "exec"},
      {"files", StreamKind::files, "files"},
      {"screen", StreamKind::screen, "screen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig;
    StreamTask task = rig.task(c.kind, service(c.service), 12);
    // The box ends its side without a request: the service gives up on it at once.
    ASSERT_EQ(task.incoming.try_send(StreamInput::end()), TrySend::sent);
    ASSERT_TRUE(rig.serve(std::move(task)));
    const auto frames = rig.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(std::holds_alternative<frame::OpenOk>(frames.front()));
    EXPECT_EQ(rig.ended_ids(), std::vector<std::uint32_t>{12});
  }
}

// The table's guard is the one report of a stream's end, however the service's task leaves.
TEST(ServeGuarded, ReportsTheEndHoweverTheServiceLeaves) {
  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  struct Case {
    const char* name;
    ServeStream serve;
    bool throws;
  };
  const Case cases[] = {
      {"returns", [](StreamTask) -> Task<void> { co_return; }, false},
      {"throws", [](StreamTask) -> Task<void> {
         throw Boom();
         co_return;
       }, true},
      {"stopped", [](StreamTask t) -> Task<void> { co_await t.stop.wait(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig;
    StreamTask task = rig.task(StreamKind::proxy, destination("10.1.2.3", 80), 23);
    task.stop.request_stop();
    auto done = [&] { return block_on(rig.rt, serve_guarded(c.serve, std::move(task), rig.ended), deadline(20s)); };
    if (c.throws) {
      EXPECT_THROW((void)done(), Boom);
    } else {
      EXPECT_TRUE(done().has_value());
    }
    EXPECT_EQ(rig.ended_ids(), std::vector<std::uint32_t>{23});
  }
}

TEST(ServeStream, EndsQuietlyWhenTheConnectionIsAlreadyGone) {
  StreamRig rig;
  rig.ended.close();
  rig.zoza.close();
  EXPECT_TRUE(rig.serve(rig.task(StreamKind::browser, service("browser"))));
  EXPECT_TRUE(rig.serve(rig.task(StreamKind::proxy, destination("10.1.2.3", 80))));
  EXPECT_TRUE(rig.ended_ids().empty());
}

TEST(ServeBrowser, AStartFailureIsRefusedWithItsWholeText) {
  StreamRig rig;
  auto browser = std::make_shared<FakeBrowserManager>(rig.dir.path());
  browser->set_start_error("Google Chrome isn't installed on this computer, so Yeb's browser can't open");
  rig.services = std::make_shared<Services>(ActivityLog::in(rig.dir.path()), browser, nullptr, Settings{},
                                           std::make_shared<ZozaStore>(rig.dir.path(), ZozaFile{}));
  ASSERT_TRUE(rig.serve(rig.task(StreamKind::browser, service("browser"), 9)));
  const auto frames = rig.frames();
  ASSERT_EQ(frames.size(), 1u);
  const auto* fail = std::get_if<frame::OpenFail>(&frames[0]);
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->reason, OpenFailReason::unavailable);
  EXPECT_EQ(fail->message, "Google Chrome isn't installed on this computer, so Yeb's browser can't open");
  const auto lines = rig.activity();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "browser");
  EXPECT_EQ(lines[0]["action"], "refused");
  EXPECT_EQ(lines[0]["detail"], fail->message);
  EXPECT_EQ(browser->users(), 0u);
  EXPECT_EQ(rig.ended_ids(), std::vector<std::uint32_t>{9});
}

TEST(ServeBrowser, AStopBeforeOpenOkSendsNothing) {
  StreamRig rig;
  auto browser = std::make_shared<FakeBrowserManager>(rig.dir.path());
  browser->set_devtools_url("ws://127.0.0.1:1/devtools/browser/x");
  rig.services = std::make_shared<Services>(ActivityLog::in(rig.dir.path()), browser, nullptr, Settings{},
                                           std::make_shared<ZozaStore>(rig.dir.path(), ZozaFile{}));
  StreamTask task = rig.task(StreamKind::browser, service("browser"), 4);
  task.stop.request_stop();
  ASSERT_TRUE(rig.serve(std::move(task)));
  EXPECT_TRUE(rig.frames().empty());
  EXPECT_TRUE(rig.activity().empty());
  EXPECT_EQ(browser->users(), 0u);
  EXPECT_EQ(rig.ended_ids(), std::vector<std::uint32_t>{4});
}

TEST(ServeBrowser, AnUnreachableBrowserIsUnavailable) {
  StreamRig rig;
  auto browser = std::make_shared<FakeBrowserManager>(rig.dir.path());
  browser->set_devtools_url("ws://127.0.0.1:1/devtools/browser/x");  // nothing listens on port 1
  rig.services = std::make_shared<Services>(ActivityLog::in(rig.dir.path()), browser, nullptr, Settings{},
                                           std::make_shared<ZozaStore>(rig.dir.path(), ZozaFile{}));
  ASSERT_TRUE(rig.serve(rig.task(StreamKind::browser, service("browser"), 6)));
  const auto frames = rig.frames();
  ASSERT_EQ(frames.size(), 1u);
  const auto* fail = std::get_if<frame::OpenFail>(&frames[0]);
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->reason, OpenFailReason::unavailable);
  EXPECT_TRUE(fail->message.starts_with("couldn't connect to Yeb's browser: ")) << fail->message;
  EXPECT_TRUE(rig.activity().empty());  // this failure is not logged
}

TEST(ServeProxy, EndsWithoutAWordWhenStoppedBeforeItConnects) {
  StreamRig rig;
  StreamTask task = rig.task(StreamKind::proxy, destination("192.88.99.1", 80), 5);
  task.stop.request_stop();
  ASSERT_TRUE(rig.serve(std::move(task)));
  EXPECT_TRUE(rig.frames().empty());
  EXPECT_EQ(rig.ended_ids(), std::vector<std::uint32_t>{5});
  EXPECT_TRUE(rig.activity().empty());
}

// The proxy judges every address it would connect to, whatever the gate let through: a name
// can resolve to this computer's own network.
TEST(ServeProxy, RefusesDestinationsThatAreNotPublic) {
  struct Case {
    const char* name;
    const char* host;
    std::vector<std::string> texts;  // any of these
  };
  const Case cases[] = {
      {"private literal", "10.1.2.3",
       {"10.1.2.3 resolves to 10.1.2.3, a private or local address Marn never reaches"}},
      {"bracketed loopback", "[::1]", {"[::1] resolves to ::1, a private or local address Marn never reaches"}},
      {"name of this computer", "localhost",
       {"localhost resolves to 127.0.0.1, a private or local address Marn never reaches",
        "localhost resolves to ::1, a private or local address Marn never reaches"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRig rig;
    ASSERT_TRUE(rig.serve(rig.task(StreamKind::proxy, destination(c.host, 443), 9)));
    const auto frames = rig.frames();
    ASSERT_EQ(frames.size(), 1u);
    const auto* fail = std::get_if<frame::OpenFail>(&frames[0]);
    ASSERT_NE(fail, nullptr);
    EXPECT_EQ(fail->reason, OpenFailReason::not_allowed);
    EXPECT_THAT(c.texts, ::testing::Contains(fail->message));
    EXPECT_EQ(rig.ended_ids(), std::vector<std::uint32_t>{9});

    const auto lines = rig.activity();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "refused");
    EXPECT_EQ(lines[0]["host"], c.host);
    EXPECT_EQ(lines[0]["port"], 443);
    EXPECT_EQ(lines[0]["reason"], fail->message);
  }
}

}  // namespace
}  // namespace marn
