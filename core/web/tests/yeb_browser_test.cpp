#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/base/async/async.hpp"
#include "core/base/durations.hpp"
#include "testing/temp_dir.hpp"
#include "testing/eventually.hpp"
#include "core/web/browser_profile.hpp"
#include "core/web/browser_proxy.hpp"
#include "core/web/devtools_url.hpp"
#include "core/web/tests/browser_harness.hpp"
#include "core/web/tests/netns_gtest.hpp"
#include "core/web/yeb_browser.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::eventually;

template <class T>
T run_for(Runtime& rt, Task<T> task, std::chrono::milliseconds limit = 60s) {
  auto got = block_on(rt, std::move(task), deadline(limit));
  if (!got) throw std::runtime_error("the task did not finish in time");
  if constexpr (!std::is_void_v<T>) return std::move(*got);
}

void run_void(Runtime& rt, Task<void> task, std::chrono::milliseconds limit = 60s) {
  auto got = block_on(rt, std::move(task), deadline(limit));
  if (!got) throw std::runtime_error("the task did not finish in time");
}

struct BrowserFixture {
  TempDir dir;
  Runtime rt;
  std::shared_ptr<YebBrowser> browser;
  std::filesystem::path profile;

  explicit BrowserFixture(const Durations& limits = {}) {
    browser =
        std::make_shared<YebBrowser>(dir / "data", rt.executor(), rt.blocking(), ActivityLog::in(dir.path()), limits);
    profile = browser->profile_dir();
  }
  ~BrowserFixture() {
    try {
      run_void(rt, browser->close());
    } catch (...) {
    }
  }

  Result<std::string> ensure(StopSignal stop = {}) {
    auto got = run_for(rt, browser->ensure_running(stop));
    if (!got) return Error("stopped");
    return std::move(*got);
  }
};

Durations short_start(std::chrono::milliseconds start) {
  Durations d;
  d.browser_start = start;
  return d;
}

TEST(YebBrowserStart, FailureTexts) {
  TempDir bin;
  testing::write_script(bin / "exit1", "exit 1\n");
  testing::write_script(bin / "killed", "kill -9 $$\n");
  std::ofstream(bin / "not-runnable") << "#!/bin/sh\n";
  const std::string head = "Chromium exited (";
  const std::string tail = ") before Yeb's browser was ready; if Yeb's browser is already open, close it and try again";
  struct Case {
    const char* name;
    std::string chrome;
    std::string want;
  };
  const Case cases[] = {
      {"exit 1", (bin / "exit1").string(), head + "exit status: 1" + tail},
      {"killed", (bin / "killed").string(), head + "signal: 9 (SIGKILL)" + tail},
      {"no such program", (bin / "nothing").string(), kNoChromeInstalled},
      {"not runnable", (bin / "not-runnable").string(), "starting Chromium: permission denied"},
  };
  BrowserFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_CHROME", c.chrome}, {"VANTREL_MARN_BROWSER_HEADLESS", "1"}});
    auto got = f.ensure();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), c.want);
  }
  EXPECT_TRUE(testing::zombie_children().empty());
}

TEST(YebBrowserStart, ProfileWhereAFileIs) {
  BrowserFixture f;
  std::filesystem::create_directories(f.dir / "data");
  std::ofstream(f.profile) << "in the way";
  TempDir bin;
  testing::write_script(bin / "exit1", "exit 1\n");
  ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_CHROME", (bin / "exit1").string()}});
  auto got = f.ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "creating " + f.profile.string());
  ASSERT_TRUE(got.error().cause);
}

TEST(YebBrowserStart, ArgumentsInOrderAndAStaleFileGoneFirst) {
  BrowserFixture f;
  ASSERT_TRUE(f.browser->proxy_port());
  TempDir bin;
  // Records its arguments and whether the stale file was still there, then ends.
  const auto record = bin / "args";
  testing::write_script(bin / "chrome", fmt::format("for a in \"$@\"; do echo \"$a\"; done > '{}'\n"
                                                    "test -e '{}/DevToolsActivePort' && echo STALE >> '{}'\nexit 3\n",
                                                    record.string(), f.profile.string(), record.string()));
  std::filesystem::create_directories(f.profile);
  testing::write_file(f.profile / "DevToolsActivePort", "1\n/devtools/browser/old\n");
  ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_CHROME", (bin / "chrome").string()},
                 {"VANTREL_MARN_BROWSER_HEADLESS", "1"},
                 {"VANTREL_MARN_CHROME_ARGS", "  --one   'two words' "}});
  auto got = f.ensure();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find("(exit status: 3)"), std::string::npos);
  std::string proxy;
  for (const auto& s : browser_proxy_switches(*f.browser->proxy_port())) proxy += s + "\n";
  const std::string want = "--user-data-dir=" + f.profile.string() +
                           "\n--remote-debugging-port=0\n--no-first-run\n--no-default-browser-check\n" + proxy +
                           "--headless=new\n--remote-debugging-address=127.0.0.1\n--one\n'two\nwords'\nabout:blank\n";
  EXPECT_EQ(testing::read_file(record), want);
  EXPECT_TRUE(std::filesystem::is_directory(f.profile / "Yeb downloads"));
}

TEST(YebBrowserStart, NoAnswerInTimeIsKilled) {
  BrowserFixture f(short_start(800ms));
  TempDir bin;
  testing::write_script(bin / "silent", "sleep 60\n");
  ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_CHROME", (bin / "silent").string()}});
  auto got = f.ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "Chromium didn't start Yeb's browser in time");
  EXPECT_TRUE(testing::chromes_of(f.profile).empty());
  EXPECT_TRUE(testing::zombie_children().empty());
}

TEST(YebBrowserStart, CloseDuringAStartKillsWhatItStarted) {
  BrowserFixture f;
  TempDir bin;
  testing::write_script(bin / "silent", "sleep 60\n");
  ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_CHROME", (bin / "silent").string()}});
  auto start = [](std::shared_ptr<YebBrowser> b) -> Task<std::optional<Result<std::string>>> {
    co_return co_await b->ensure_running(StopSignal{});
  };
  std::optional<Result<std::string>> outcome;
  std::thread starter([&] { outcome = run_for(f.rt, start(f.browser)); });
  ASSERT_TRUE(eventually([&] { return !testing::chromes_of(f.profile).empty(); }));
  const auto began = std::chrono::steady_clock::now();
  run_void(f.rt, f.browser->close());
  starter.join();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().text, kClosedWhileStarting);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "the start did not wait for its deadline";
  EXPECT_TRUE(testing::chromes_of(f.profile).empty());
  EXPECT_TRUE(testing::zombie_children().empty());
}

TEST(YebBrowserStart, AStopLeavesTheStartRunning) {
  BrowserFixture f(short_start(1500ms));
  TempDir bin;
  testing::write_script(bin / "silent", "sleep 60\n");
  ScopedEnv env(ScopedEnv::Vars{{"VANTREL_MARN_CHROME", (bin / "silent").string()}});
  StopSignal stop;
  std::thread stopper([&] {
    eventually([&] { return !testing::chromes_of(f.profile).empty(); });
    stop.request_stop();
  });
  auto got = run_for(f.rt, f.browser->ensure_running(stop));
  stopper.join();
  EXPECT_FALSE(got.has_value());  // the stream stopped waiting
  EXPECT_FALSE(testing::chromes_of(f.profile).empty());  // the start goes on
  // ...to its own end: the process it started is killed at its deadline, not left behind.
  EXPECT_TRUE(eventually([&] { return testing::chromes_of(f.profile).empty(); }));
  EXPECT_TRUE(eventually([&] { return testing::zombie_children().empty(); }));
}

TEST(YebBrowserClose, IdleAndTwice) {
  BrowserFixture f;
  run_void(f.rt, f.browser->close());
  run_void(f.rt, f.browser->close());
  EXPECT_FALSE(std::filesystem::exists(f.profile));  // nothing is created by a close
}

// ---- With Debian's chromium, inside a network namespace of the test's own.

TEST(YebBrowserChromium, TwoStartsOneBrowserThenClosed) {
  MARN_TEST_IN_NETNS();
  ASSERT_TRUE(testing::setup_netns({}));
  BrowserFixture f;
  ScopedEnv env(testing::chromium_env(f.dir.path()));
  // A file left by a browser that has gone: its port answers nothing.
  std::filesystem::create_directories(f.profile);
  testing::write_file(f.profile / "DevToolsActivePort", "1\n/devtools/browser/gone\n");

  auto both = [](std::shared_ptr<YebBrowser> b) -> Task<std::vector<Result<std::string>>> {
    const Executor ex = co_await boost::asio::this_coro::executor;
    auto one = OneShot<Result<std::string>>::make();
    auto first_rx = std::move(one.second);
    auto first = [](std::shared_ptr<YebBrowser> b, OneShotSender<Result<std::string>> tx) -> Task<void> {
      auto got = co_await b->ensure_running(StopSignal{});
      tx.send(got ? std::move(*got) : Result<std::string>(Error("stopped")));
    };
    spawn(ex, first(b, std::move(one.first)), "first");
    auto second = co_await b->ensure_running(StopSignal{});
    auto first_got = co_await first_rx.recv(deadline(60s));
    std::vector<Result<std::string>> out;
    out.push_back(first_got ? std::move(*first_got) : Result<std::string>(Error("no answer")));
    out.push_back(second ? std::move(*second) : Result<std::string>(Error("stopped")));
    co_return out;
  };
  auto urls = run_for(f.rt, both(f.browser));
  ASSERT_TRUE(urls[0]) << urls[0].error().full();
  ASSERT_TRUE(urls[1]) << urls[1].error().full();
  EXPECT_EQ(*urls[0], *urls[1]);
  EXPECT_TRUE(urls[0]->starts_with("ws://127.0.0.1:"));
  const auto chromes = testing::chromes_of(f.profile);
  ASSERT_EQ(chromes.size(), 1u);
  EXPECT_EQ(f.browser->held_pid(), chromes[0]);

  // Headless: opening it for the person starts nothing more.
  auto opened = run_for(f.rt, f.browser->launch());
  EXPECT_TRUE(opened) << opened.error().full();
  EXPECT_EQ(testing::chromes_of(f.profile), chromes);

  const pid_t pid = chromes[0];
  run_void(f.rt, f.browser->close());
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_FALSE(std::filesystem::exists(f.profile / "DevToolsActivePort"));
  EXPECT_EQ(f.browser->held_pid(), std::nullopt);
  EXPECT_TRUE(eventually([] { return testing::zombie_children().empty(); }));
  run_void(f.rt, f.browser->close());  // twice is harmless
}

TEST(YebBrowserChromium, ABrowserOfAnEarlierRunIsReplaced) {
  MARN_TEST_IN_NETNS();
  ASSERT_TRUE(testing::setup_netns({}));
  BrowserFixture f;
  ScopedEnv env(testing::chromium_env(f.dir.path()));
  std::filesystem::create_directories(f.profile);
  // Started the way a start does, by another process: this run holds no handle of it.
  const auto args = chrome_start_args(f.profile, true, {}, chrome_args_env());
  const pid_t earlier = ::fork();
  if (earlier == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null, fd);
    std::vector<std::string> all{(f.dir / "chromium-wrapper").string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ASSERT_TRUE(eventually([&] { return devtools_url_blocking(f.profile, Durations{}.devtools_request).has_value(); }, 30s));
  auto url = f.ensure();
  ASSERT_TRUE(url) << url.error().full();
  int status = 0;
  EXPECT_TRUE(eventually([&] { return ::waitpid(earlier, &status, WNOHANG) == earlier; }));
  const auto now = testing::chromes_of(f.profile);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], earlier);
  EXPECT_EQ(f.browser->held_pid(), now[0]);
}

}  // namespace
}  // namespace marn
