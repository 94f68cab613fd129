// Yeb's browser stream beside a direct DevTools client to the same chromium: messages per
// second (Runtime.evaluate "1+1", 1 and 32 in flight) and bytes per second (4 MiB answers)
// through serve_browser, driven in this process by a stand-in for the box (the devbox would
// measure itself); and the cold start, median of 5: OPEN to the first answer, against spawning
// chromium directly with the same switches. Debian's chromium, headless. Build without
// sanitizers for meaningful figures:
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARN_TESTS=OFF
//   cmake --build build/bench --target browser_bench && build/bench/browser_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app/core.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/async/sleep.hpp"
#include "core/base/durations.hpp"
#include "core/tunnel/frame.hpp"
#include "core/tunnel/message.hpp"
#include "core/web/browser_child.hpp"
#include "core/web/browser_stream.hpp"
#include "core/web/devtools_socket.hpp"
#include "core/web/devtools_url.hpp"
#include "core/web/tests/browser_harness.hpp"
#include "core/web/yeb_browser.hpp"
#include "testing/stream_box.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSmallMessages = 4000;
constexpr int kBigMessages = 24;
constexpr int kColdRuns = 5;
constexpr std::size_t kBigBytes = 4u << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "browser_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The box's side of one browser stream (the test kit's StreamBox): it delivers framed messages
// as DATA, reads the DATA the stream sends, and grants the credit back as it consumes, as the box
// does.
struct StreamBox : testing::StreamBox {
  Flag ended;  // set when the stream's service returned

  explicit StreamBox(std::shared_ptr<ZozaHost> host) : testing::StreamBox(Options{StreamKind::browser, 1}) {
    task.services = std::move(host);
  }

  Task<void> send(std::string text) {
    (void)deliver(encode_message(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    co_return;
  }
  Task<std::optional<std::string>> recv() {
    auto e = co_await next_async(60s);
    if (e.kind != testing::BoxEvent::Kind::message) co_return std::nullopt;
    co_return std::string(e.payload.begin(), e.payload.end());
  }
};

// A DevTools client straight to chromium.
struct DirectClient {
  DevToolsSocket socket;

  Task<void> send(std::string text) { (void)co_await socket.send_text(text); }
  Task<std::optional<std::string>> recv() {
    auto got = co_await next_of(socket.incoming(), deadline(60s));
    if (!got || got->kind != WsIncoming::Kind::text) co_return std::nullopt;
    co_return std::string(got->bytes.begin(), got->bytes.end());
  }
};

std::string command(int id, std::string_view method, const json& params, const std::string& session) {
  json c = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) c["sessionId"] = session;
  return c.dump();
}

int id_of(const std::string& text) {
  auto m = json::parse(text, nullptr, false);
  return m.is_object() && m.contains("id") && m["id"].is_number_integer() ? m["id"].get<int>() : -1;
}

template <class Ch>
Task<json> call(Ch& ch, int id, std::string method, json params) {
  co_await ch.send(command(id, method, params, std::string()));
  for (;;) {
    auto got = co_await ch.recv();
    if (!got) co_return json();
    auto m = json::parse(*got, nullptr, false);
    if (m.is_object() && m.contains("id") && m["id"] == id) co_return m;
  }
}

// A blank page, attached: its session.
template <class Ch>
Task<std::string> page_session(Ch& ch) {
  json blank = {{"url", "about:blank"}};
  json made = co_await call(ch, 1, "Target.createTarget", std::move(blank));
  if (!made.contains("result")) die("createTarget: " + made.dump());
  const std::string target = made["result"]["targetId"];
  json attach = {{"targetId", target}, {"flatten", true}};
  json attached = co_await call(ch, 2, "Target.attachToTarget", std::move(attach));
  if (!attached.contains("result")) die("attachToTarget: " + attached.dump());
  co_return attached["result"]["sessionId"].get<std::string>();
}

struct Figure {
  double per_second = 0;
  double bytes_per_second = 0;
};

// `total` evaluations of `expression`, `window` in flight; answers and their bytes per second.
template <class Ch>
Task<Figure> evaluations(Ch& ch, std::string session, std::string expression, int total, int window) {
  const json params = {{"expression", expression}, {"returnByValue", true}};
  int next_id = 1000, answered = 0;
  std::uint64_t bytes = 0;
  const auto start = Clock::now();
  for (; next_id < 1000 + std::min(window, total); ++next_id) {
    std::string c = command(next_id, "Runtime.evaluate", params, session);
    co_await ch.send(std::move(c));
  }
  while (answered < total) {
    auto got = co_await ch.recv();
    if (!got) die("the channel ended mid-run");
    if (id_of(*got) < 1000) continue;
    ++answered;
    bytes += got->size();
    if (next_id < 1000 + total) {
      std::string c = command(next_id++, "Runtime.evaluate", params, session);
      co_await ch.send(std::move(c));
    }
  }
  const double s = seconds_since(start);
  Figure f{answered / s, bytes / s};
  co_return f;
}

struct Figures {
  Figure one, many, big;
};

template <class Ch>
Task<Figures> measure(Ch& ch) {
  const std::string session = co_await page_session(ch);
  Figures f;
  (void)co_await evaluations(ch, session, "1+1", 200, 1);  // warm up
  f.one = co_await evaluations(ch, session, "1+1", kSmallMessages, 1);
  f.many = co_await evaluations(ch, session, "1+1", kSmallMessages * 4, 32);
  f.big = co_await evaluations(ch, session, fmt::format("'x'.repeat({})", kBigBytes), kBigMessages, 2);
  co_return f;
}

template <class T>
T run(Runtime& rt, Task<T> task) {
  auto got = block_on(rt, std::move(task), deadline(300s));
  if (!got) die("a step did not finish in time");
  return std::move(*got);
}
void run(Runtime& rt, Task<void> task) {
  if (!block_on(rt, std::move(task), deadline(300s))) die("a step did not finish in time");
}

// Yeb's browser of one data folder, with the host record its streams read.
struct Yeb {
  std::shared_ptr<YebBrowser> browser;
  std::shared_ptr<Services> host;
  Yeb(Runtime& rt, const std::filesystem::path& dir) {
    browser = std::make_shared<YebBrowser>(dir, rt.executor(), rt.blocking(), ActivityLog::in(dir), Durations{});
    host = std::make_shared<Services>(ActivityLog::in(dir), browser, nullptr, Settings{},
                                     std::make_shared<ZozaStore>(dir, ZozaFile{}));
  }
  void close(Runtime& rt) {
    (void)block_on(rt, browser->close(), deadline(20s));
    host.reset();
    browser.reset();
  }
};

Task<void> end_stream(StreamBox& box) {
  (void)box.task.incoming.try_send(StreamInput::end());
  (void)co_await next_of(box.ended, deadline(30s));
}

// OPEN to the first answer on a fresh profile; the browser's command line after.
Task<double> yeb_cold(Runtime& rt, Yeb& yeb, std::vector<std::string>& argv) {
  StreamBox box(yeb.host);
  const auto start = Clock::now();
  box.ended = rt.spawn(serve_browser(box.task, rt.blocking()), "browser stream");
  std::string hello = command(1, "Browser.getVersion", json::object(), "");
  co_await box.send(std::move(hello));
  auto first = co_await box.recv();
  const double s = seconds_since(start);
  if (!first) die("no first answer through the stream");
  auto pids = testing::chromes_of(yeb.browser->profile_dir());
  if (!pids.empty()) argv = testing::command_line_of(pids.front());
  co_await end_stream(box);
  co_return s;
}

// The same switches, the profile swapped: start to the first answer.
Task<double> direct_cold(Runtime& rt, std::vector<std::string> argv, const std::filesystem::path& profile) {
  for (auto& a : argv)
    if (a.starts_with("--user-data-dir=")) a = "--user-data-dir=" + profile.string();
  const std::string program = argv.front();
  argv.erase(argv.begin());
  const auto start = Clock::now();
  auto child = BrowserChild::start(program, argv);
  if (!child) die("starting chromium: " + child.error().text);
  std::optional<std::string> url;
  while (!(url = devtools_url_blocking(profile, Durations{}.devtools_request))) {
    if (seconds_since(start) > 60) die("chromium gave no DevTools port");
    co_await sleep_for(2ms);
  }
  auto socket = co_await DevToolsSocket::connect(rt.executor(), *url, StopSignal{}, deadline(10s));
  if (!socket) die("connecting: " + socket.error().text);
  DirectClient client{std::move(*socket)};
  std::string hello = command(1, "Browser.getVersion", json::object(), "");
  co_await client.send(std::move(hello));
  auto first = co_await client.recv();
  const double s = seconds_since(start);
  if (!first) die("no first answer from chromium");
  co_await client.socket.close(Durations{}.browser_close_answer);
  co_await child->kill(rt.executor());
  co_return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print_pair(const char* what, double stream, double direct, const char* unit) {
  std::printf("%-34s stream %10.1f %s   direct %10.1f %s   ratio %.2f\n", what, stream, unit, direct, unit, stream / direct);
}

int bench() {
  testing::TempDir scratch;
  testing::ScopedEnv env(testing::chromium_env(scratch.path()));
  Runtime rt;

  // Throughput: one chromium, the stream and a direct client side by side.
  Yeb yeb(rt, scratch.path() / "data");
  StreamBox box(yeb.host);
  box.ended = rt.spawn(serve_browser(box.task, rt.blocking()), "browser stream");
  const Figures through = run(rt, measure(box));
  auto url = run(rt, yeb.browser->ensure_running(StopSignal{}));
  if (!url || !*url) die("no DevTools URL");
  auto socket = run(rt, DevToolsSocket::connect(rt.executor(), **url, StopSignal{}, deadline(10s)));
  if (!socket) die("connecting directly: " + socket.error().text);
  DirectClient direct{std::move(*socket)};
  const Figures straight = run(rt, measure(direct));
  run(rt, direct.socket.close(Durations{}.browser_close_answer));
  run(rt, end_stream(box));
  yeb.close(rt);

  print_pair("Runtime.evaluate, 1 in flight", through.one.per_second, straight.one.per_second, "msg/s");
  print_pair("Runtime.evaluate, 32 in flight", through.many.per_second, straight.many.per_second, "msg/s");
  print_pair("4 MiB answers", through.big.bytes_per_second / 1048576, straight.big.bytes_per_second / 1048576, "MiB/s");

  // Cold start: fresh profiles each time, taken in turns.
  std::vector<double> yeb_times, direct_times;
  std::vector<std::string> argv;
  for (int i = 0; i < kColdRuns; ++i) {
    Yeb fresh(rt, scratch.path() / fmt::format("cold-{}", i));
    yeb_times.push_back(run(rt, yeb_cold(rt, fresh, argv)));
    fresh.close(rt);
    if (argv.empty()) die("no command line of Yeb's browser");
    direct_times.push_back(run(rt, direct_cold(rt, argv, scratch.path() / fmt::format("direct-{}", i))));
  }
  const double y = median(yeb_times) * 1000, d = median(direct_times) * 1000;
  std::printf("%-34s stream %10.1f ms      direct %10.1f ms      ratio %.2f\n", "cold start, median of 5", y, d, y / d);
  std::printf("goals: throughput ratios >= 0.80, cold start ratio <= 1.30\n");
  return 0;
}

}  // namespace
}  // namespace marn

int main() { return marn::bench(); }
