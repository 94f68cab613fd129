// The browser stream on its whole road, inside a network namespace of each test's own: the
// devbox (playing the box) opens browser streams through a real connection of the core, which
// starts Debian's chromium headless and relays DevTools messages, length-framed, both ways.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include "core/base/durations.hpp"
#include "core/tunnel/message.hpp"
#include "testing/activity.hpp"
#include "testing/app/zoza_harness.hpp"
#include "core/web/presence_pill.hpp"
#include "core/app/serve_stream.hpp"
#include "core/web/tests/base64.hpp"
#include "core/web/tests/browser_harness.hpp"
#include "core/web/tests/netns_gtest.hpp"
#include "core/web/tests/tcp_server.hpp"
#include "core/web/yeb_browser.hpp"

namespace marn::testing {
namespace {

std::string framed(std::string_view text) {
  auto bytes = encode_message(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return std::string(bytes.begin(), bytes.end());
}

std::string command(int id, std::string_view method, const json& params = json::object(), std::string_view session = "") {
  json c = json::object();
  c["id"] = id;
  c["method"] = method;
  c["params"] = params;
  if (!session.empty()) c["sessionId"] = session;
  return c.dump();
}

// The core linked to the devbox, its browser streams served by a real YebBrowser.
struct BrowserRoad {
  TempDir scratch;
  ScopedEnv env{chromium_env(scratch.path())};
  std::shared_ptr<YebBrowser> yeb;
  std::shared_ptr<Services> services;
  std::unique_ptr<LinkedComputer> linked;

  BrowserRoad() {
    auto ready = setup_netns({});
    if (!ready) throw std::runtime_error("setting up the namespace: " + ready.error().full());
    linked = std::make_unique<LinkedComputer>(
        [this](StreamTask task) {
          task.services = services;
          return serve_stream(std::move(task), StreamEnv{linked->h.runtime().blocking()});
        },
        [this](ZozaHarness& h) {
          (void)h.services().change_settings([](Settings& s) { s.tiers.browser = true; });
          yeb = std::make_shared<YebBrowser>(scratch.path() / "data", h.runtime().executor(), h.runtime().blocking(),
                                             ActivityLog::in(scratch.path()), h.core().environment.durations);
          services = std::make_shared<Services>(ActivityLog::in(scratch.path()), yeb, nullptr, Settings{},
                                                std::make_shared<ZozaStore>(scratch.path(), ZozaFile{}));
        });
  }
  ~BrowserRoad() {
    auto closed = block_on(linked->h.runtime(), yeb->close(), deadline(20s));
    (void)closed;
    // The manager's proxy lives on the harness's runtime: it goes first.
    services.reset();
    yeb.reset();
  }

  json call(std::string_view name, json body) { return linked->call(name, std::move(body)); }

  int open(json more = json::object()) {
    json body = std::move(more);
    body["service"] = "browser";
    body["wait"] = true;
    body["timeout"] = 60;
    auto opened = call("open", body);
    EXPECT_EQ(opened["state"], "open") << opened.dump();
    return opened["id"];
  }
  void send_bytes(int id, std::string_view bytes) { (void)call("data", json{{"stream", id}, {"base64", b64(bytes)}}); }
  void send(int id, std::string_view text) { send_bytes(id, framed(text)); }

  // The next whole message the box received on `id`.
  json next(int id) {
    auto head = call("receive", json{{"stream", id}, {"bytes", 4}, {"max", 4}, {"timeout", 30}});
    const std::string prefix = unb64(head["base64"]);
    if (prefix.size() < 4) return json();
    const std::uint32_t n = (std::uint32_t(std::uint8_t(prefix[0])) << 24) | (std::uint32_t(std::uint8_t(prefix[1])) << 16) |
                            (std::uint32_t(std::uint8_t(prefix[2])) << 8) | std::uint32_t(std::uint8_t(prefix[3]));
    auto body = call("receive", json{{"stream", id}, {"bytes", n}, {"max", n}, {"timeout", 30}});
    return json::parse(unb64(body["base64"]), nullptr, false);
  }
  // Messages until the answer to `want`; the events before it are dropped.
  json answer(int id, int want) {
    for (int i = 0; i < 2000; ++i) {
      json m = next(id);
      if (m.is_discarded() || m.is_null()) return m;
      if (m.contains("id") && m["id"] == want) return m;
    }
    return json();
  }

  json wait(int id, const std::string& until, int timeout = 30) {
    return call("wait", json{{"stream", id}, {"until", until}, {"timeout", timeout}});
  }

  std::vector<json> activity(std::string_view action = "") const {
    std::vector<json> out;
    for (auto& j : testing::activity_of_kind(scratch.path(), "browser")) {
      if (action.empty() || j["action"] == action) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<json> wait_activity(std::string_view action, std::size_t count) const {
    std::vector<json> lines;
    (void)eventually([&] { return (lines = activity(action)).size() >= count; }, 20s);
    return lines;
  }

  template <class T>
  T run(Task<T> task) {
    auto got = block_on(linked->h.runtime(), std::move(task), deadline(60s));
    if (!got) throw std::runtime_error("the task did not finish in time");
    return std::move(*got);
  }
};

TEST(BrowserStream, CommandsRefusalsAndFraming) {
  MARN_TEST_IN_NETNS();
  BrowserRoad road;
  const int id = road.open();
  EXPECT_EQ(road.wait_activity("connected", 1).size(), 1u);

  road.send(id, command(1, "Browser.getVersion"));
  json version = road.answer(id, 1);
  ASSERT_TRUE(version.contains("result")) << version.dump();
  EXPECT_NE(version["result"]["product"].get<std::string>().find("Chrome"), std::string::npos);

  // Refused by the guard, answered in Chrome's place: Chrome never sees it and keeps running.
  road.send(id, command(2, "Browser.crash"));
  json refused = road.answer(id, 2);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["code"], -32000);
  road.send(id, command(6, "Browser.close"));
  EXPECT_EQ(road.answer(id, 6)["result"], json::object());
  EXPECT_EQ(chromes_of(road.yeb->profile_dir()).size(), 1u);

  // Three messages in one chunk, the last one cut across two chunks.
  const std::string three = framed(command(3, "Browser.getVersion")) + framed(command(4, "Target.getTargets")) +
                            framed(command(5, "Browser.getVersion"));
  road.send_bytes(id, three.substr(0, three.size() - 7));
  EXPECT_TRUE(road.answer(id, 3).contains("result"));
  EXPECT_TRUE(road.answer(id, 4).contains("result"));
  road.send_bytes(id, three.substr(three.size() - 7));
  EXPECT_TRUE(road.answer(id, 5).contains("result"));

  // Many small messages: the credit the computer owes the box never passes a batch.
  std::string many;
  for (int i = 0; i < 400; ++i) many += framed(command(100 + i, "Browser.getVersion"));
  for (std::size_t at = 0; at < many.size(); at += 20000) road.send_bytes(id, many.substr(at, 20000));
  EXPECT_TRUE(road.answer(id, 499).contains("result"));
  auto record = road.call("stream", json{{"stream", id}});
  EXPECT_LE(record["uncredited"].get<std::int64_t>(), 65536) << record.dump();

  (void)road.call("end", json{{"stream", id}});
  auto ended = road.wait(id, "end");
  EXPECT_TRUE(ended["end_received"].get<bool>()) << ended.dump();
  EXPECT_TRUE(ended["violations"].empty()) << ended.dump();
  auto gone = road.wait_activity("disconnected", 1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0]["detail"].get<std::string>().ends_with("(done)")) << gone[0].dump();
  EXPECT_TRUE(gone[0]["detail"].get<std::string>().starts_with("406 messages in ")) << gone[0].dump();
  EXPECT_TRUE(eventually([&] { return road.yeb->users() == 0; }));
}

TEST(BrowserStream, BadMessagesReset) {
  MARN_TEST_IN_NETNS();
  BrowserRoad road;
  struct Case {
    const char* name;
    std::string bytes;
    const char* detail;
  };
  const Case cases[] = {
      // A length above 64 MiB: nothing that large is ever read.
      {"oversized prefix", std::string("\x04\x00\x00\x01", 4), "0 messages in "},
      {"not JSON", framed("{not json"), "1 message in "},
      {"not an object", framed("[1,2]"), "1 message in "},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = road.open();
    road.send_bytes(id, c.bytes);
    auto record = road.wait(id, "reset");
    EXPECT_EQ(record["reset"]["reason"], "bad message from the box") << record.dump();
    auto gone = road.wait_activity("disconnected", ++seen);
    ASSERT_EQ(gone.size(), seen);
    const std::string detail = gone.back()["detail"];
    EXPECT_TRUE(detail.starts_with(c.detail)) << detail;
    EXPECT_TRUE(detail.ends_with("(bad message from the box)")) << detail;
  }
}

// A new blank tab attached through the stream; its session, empty when that failed.
std::string new_tab(BrowserRoad& road, int id, int& next_id) {
  road.send(id, command(next_id, "Target.createTarget", json{{"url", "about:blank"}}));
  json created = road.answer(id, next_id++);
  if (!created.contains("result")) return "";
  road.send(id, command(next_id, "Target.attachToTarget", json{{"targetId", created["result"]["targetId"]}, {"flatten", true}}));
  json attached = road.answer(id, next_id++);
  if (!attached.contains("result")) return "";
  return attached["result"].value("sessionId", "");
}

// The same, navigated to `url`.
std::string open_tab(BrowserRoad& road, int id, const std::string& url, int& next_id) {
  const std::string session = new_tab(road, id, next_id);
  road.send(id, command(next_id, "Page.navigate", json{{"url", url}}, session));
  (void)road.answer(id, next_id++);
  return session;
}

// Whether the tab of `session` shows `url`, loaded.
bool loaded(BrowserRoad& road, int id, const std::string& session, const std::string& url, int& next_id) {
  json params{{"expression", "location.href + ' ' + document.readyState"}, {"returnByValue", true}};
  road.send(id, command(next_id, "Runtime.evaluate", params, session));
  const json got = road.answer(id, next_id++);
  return got.contains("result") && got["result"]["result"].value("value", "") == url + " complete";
}

TEST(BrowserStream, OnePageLinePerTopLevelPlace) {
  MARN_TEST_IN_NETNS();
  BrowserRoad road;
  auto log = std::make_shared<SeenLog>();
  auto server = TcpServer::start("192.88.99.1", 80, http_answer("<iframe src='/inner'></iframe>outer", log));
  ASSERT_TRUE(server) << server.error().full();
  const int id = road.open();
  int first_id = 1;
  const std::string session = new_tab(road, id, first_id);
  ASSERT_FALSE(session.empty());
  road.send(id, command(3, "Page.enable", json::object(), session));
  (void)road.answer(id, 3);
  int next_id = 10;
  // The query and the fragment make no new place; the frame inside the page makes no line.
  struct Step {
    const char* url;
    std::size_t lines;  // page lines once it loaded
  };
  const Step steps[] = {{"http://192.88.99.1/a?x=1", 1}, {"http://192.88.99.1/a#part", 1}, {"http://192.88.99.1/b", 2}};
  std::size_t lines = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.url);
    road.send(id, command(next_id, "Page.navigate", json{{"url", step.url}}, session));
    auto answered = road.answer(id, next_id);
    EXPECT_TRUE(answered.contains("result")) << answered.dump();
    ++next_id;
    const auto count = [&] { return road.activity("page").size(); };
    if (step.lines > lines) {
      EXPECT_TRUE(eventually([&] { return count() >= step.lines; }, 20s));
    } else {
      EXPECT_TRUE(stays_for(400ms, [&] { return count() == lines; }));
    }
    lines = step.lines;
  }
  EXPECT_TRUE(stays_for(500ms, [&] { return road.activity("page").size() == 2u; }));
  const auto pages = road.activity("page");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["url"], "http://192.88.99.1/a");
  EXPECT_EQ(pages[1]["url"], "http://192.88.99.1/b");
  (void)road.call("end", json{{"stream", id}});
  (void)road.wait(id, "end");
}

TEST(BrowserStream, StopWhileTheRelayWaitsForCredit) {
  MARN_TEST_IN_NETNS();
  BrowserRoad road;
  // No credit back from the box: big answers fill the window, then the relay queue.
  const int id = road.open(json{{"auto_window", false}});
  int first_id = 1;
  const std::string session = new_tab(road, id, first_id);
  ASSERT_FALSE(session.empty());
  for (int i = 10; i < 14; ++i) {
    json params{{"expression", "'x'.repeat(8 << 20)"}, {"returnByValue", true}};
    road.send(id, command(i, "Runtime.evaluate", params, session));
  }
  // Most of the window arrived, and no piece more fits: the relay waits for credit.
  const std::uint64_t most = kStreamWindow - kMaxDataBytes;
  auto filled = road.call("wait", json{{"stream", id}, {"until", "received"}, {"count", most}, {"timeout", 20}});
  EXPECT_TRUE(stays_for(500ms, [&] {
    return road.call("stream", json{{"stream", id}})["received"].get<std::uint64_t>() <= kStreamWindow;
  }));
  auto record = road.call("stream", json{{"stream", id}});
  EXPECT_GE(record["received"].get<std::uint64_t>(), most) << record.dump();
  EXPECT_LE(record["received"].get<std::uint64_t>(), kStreamWindow) << record.dump();
  EXPECT_EQ(road.yeb->users(), 1u);
  (void)road.call("reset", json{{"stream", id}, {"reason", "enough"}});
  EXPECT_TRUE(eventually([&] { return road.yeb->users() == 0; }, 10s));
  auto gone = road.wait_activity("disconnected", 1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0]["detail"].get<std::string>().ends_with("(stopped on the computer)")) << gone[0].dump();
}

// Answers every request with `head` (status line and headers, without the blank line) and `body`.
TcpServer::Handler http_reply(std::string head, std::string body) {
  return [head, body](int fd) {
    char buffer[4096];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string answer = head + "\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    (void)write_all(fd, answer.data(), answer.size());
  };
}

TEST(BrowserStream, PagesReachOnlyPublicAddresses) {
  MARN_TEST_IN_NETNS();
  BrowserRoad road;
  auto page = TcpServer::start("192.88.99.1", 80, http_reply("HTTP/1.1 200 OK\r\nContent-Type: text/html", "public"));
  ASSERT_TRUE(page) << page.error().full();
  auto local = TcpServer::start("127.0.0.1", 0, http_reply("HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *", "local"));
  ASSERT_TRUE(local) << local.error().full();
  const int id = road.open();
  int next_id = 1;
  const std::string session = open_tab(road, id, "http://192.88.99.1/", next_id);
  ASSERT_TRUE(eventually([&] { return loaded(road, id, session, "http://192.88.99.1/", next_id); }, 15s));
  const std::string fetches = fmt::format(
      "Promise.all([fetch('http://192.88.99.1/x').then(r => r.text(), e => 'failed'), "
      "fetch('http://127.0.0.1:{}/').then(r => r.text(), e => 'failed')]).then(a => a.join(','))",
      (*local)->port());
  json params{{"expression", fetches}, {"awaitPromise", true}, {"returnByValue", true}};
  road.send(id, command(next_id, "Runtime.evaluate", params, session));
  json got = road.answer(id, next_id++);
  EXPECT_EQ(got["result"]["result"]["value"], "public,failed") << got.dump();
  EXPECT_EQ((*local)->accepted(), 0);  // the computer's own network never saw the page's request
  (void)road.call("end", json{{"stream", id}});
  (void)road.wait(id, "end");
}

TEST(BrowserStream, DownloadsLandInYebsFolder) {
  MARN_TEST_IN_NETNS();
  BrowserRoad road;
  auto server = TcpServer::start(
      "192.88.99.1", 80,
      http_reply("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Disposition: attachment; filename=\"report.bin\"",
                 "downloaded bytes"));
  ASSERT_TRUE(server) << server.error().full();
  ScopedEnv home(ScopedEnv::Vars{{"HOME", road.scratch.path().string()}});
  const int id = road.open();
  int next_id = 1;
  // No download behaviour set by the box: the profile's own preference decides.
  (void)open_tab(road, id, "http://192.88.99.1/report.bin", next_id);
  const auto file = road.yeb->profile_dir() / "Yeb downloads" / "report.bin";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(file); }, 15s));
  EXPECT_EQ(read_file(file), "downloaded bytes");
  EXPECT_FALSE(std::filesystem::exists(road.scratch.path() / "Downloads" / "report.bin"));
  (void)road.call("end", json{{"stream", id}});
  (void)road.wait(id, "end");
}

// ---- The presence label, seen by a DevTools client of the test's own.

constexpr char kHasLabel[] =
    "document.querySelectorAll('#vantrel-marn-yeb-is-here').length";

TEST(PresenceLabel, OnEveryPageWhileAStreamIsOpen) {
  MARN_TEST_IN_NETNS();
  BrowserRoad road;
  auto url = road.run(road.yeb->ensure_running(StopSignal{}));
  ASSERT_TRUE(url && *url) << (url ? url->error().full() : "stopped");
  auto client = road.run(CdpTestClient::connect(**url));
  ASSERT_TRUE(client) << client.error().full();
  auto& cdp = **client;
  // Three tabs before the first stream, one with a frame and one that already holds the id.
  const std::string urls[] = {"data:text/html,one<iframe srcdoc='inner'></iframe>", "data:text/html,two",
                              "data:text/html,<div id='vantrel-marn-yeb-is-here'>mine</div>"};
  for (const auto& u : urls) {
    json params{{"url", u}};
    auto made = road.run(cdp.call("Target.createTarget", params, ""));
    ASSERT_TRUE(made) << made.error().full();
  }
  // Every tab loaded before the first stream opens.
  ASSERT_TRUE(eventually([&] {
    const auto all = road.run(cdp.pages());
    for (const auto& p : all) {
      auto state = road.run(cdp.evaluate_in(p, "document.readyState"));
      if (!state || *state != "complete") return false;
    }
    return all.size() >= 4;
  }, 15s));
  const auto count_labels = [&](const std::string& target) {
    auto got = road.run(cdp.evaluate_in(target, kHasLabel));
    return got ? got->get<int>() : -1;
  };
  const auto pages = road.run(cdp.pages());
  ASSERT_GE(pages.size(), 4u);  // about:blank of the start, and the three
  const std::string in_frame =
      "(() => { try { return window.frames[0].document.querySelectorAll('#vantrel-marn-yeb-is-here').length } "
      "catch (e) { return -1 } })()";

  const int first = road.open();
  const int second = road.open();
  // The box hears OPEN_OK before the stream's service has counted itself in.
  EXPECT_TRUE(eventually([&] { return road.yeb->users() == 2u; }));
  for (const auto& p : pages) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(eventually([&] { return count_labels(p) == 1; }, 10s));
  }
  // Only the top document of the page with a frame is labelled.
  for (const auto& p : pages) {
    auto framed_count = road.run(cdp.evaluate_in(p, in_frame));
    if (framed_count && framed_count->get<int>() != -1) {
      EXPECT_EQ(framed_count->get<int>(), 0) << p;
    }
  }
  // A tab opened later gets it when it loads, and a navigation draws it again.
  json later{{"url", "data:text/html,later"}};
  auto made = road.run(cdp.call("Target.createTarget", later, ""));
  ASSERT_TRUE(made);
  const std::string fresh = (*made)["targetId"];
  EXPECT_TRUE(eventually([&] { return count_labels(fresh) == 1; }, 10s));

  // One stream ends: the other keeps the label.
  (void)road.call("end", json{{"stream", first}});
  (void)road.wait(first, "end");
  EXPECT_TRUE(stays_for(700ms, [&] { return count_labels(fresh) == 1; }));
  // The last one ends: the label goes from every tab.
  (void)road.call("end", json{{"stream", second}});
  (void)road.wait(second, "end");
  // The removal takes whatever holds the id, the page's own element too.
  for (const auto& p : pages) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(eventually([&] { return count_labels(p) == 0; }, 10s));
  }

  // Streams opening and ending from two threads at once, then one open: it is labelled.
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        road.yeb->start_presence_pill();
        road.yeb->end_browser_stream();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(road.yeb->users(), 0u);
  road.yeb->start_presence_pill();
  EXPECT_TRUE(eventually([&] { return count_labels(fresh) == 1; }, 10s));
  road.yeb->end_browser_stream();
  EXPECT_TRUE(eventually([&] { return count_labels(fresh) == 0; }, 10s));
}

}  // namespace
}  // namespace marn::testing
