#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/app/fake_main_thread_dispatcher.hpp"
#include "core/app/main_thread_dispatcher.hpp"
#include "core/base/durations.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;

// A main thread of its own: a thread that runs a queue of jobs, as an event loop does. On that
// thread a dispatch runs at once; once closed, dispatch refuses.
class QueueThread final : public MainThreadDispatcher {
 public:
  QueueThread() : thread_([this] { loop(); }) {}
  ~QueueThread() override {
    close();
    thread_.join();
  }
  bool dispatch(MainThreadJob job) override {
    if (std::this_thread::get_id() == thread_.get_id()) {
      job();
      return true;
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void loop() {
    for (;;) {
      MainThreadJob job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MainThreadJob> jobs_;
  bool closed_ = false;
  std::thread thread_;
};

// Accepts every job and drops it unrun, as a loop that ends with jobs still queued.
class DroppingDispatcher final : public MainThreadDispatcher {
 public:
  bool dispatch(MainThreadJob) override { return true; }
};

struct SlotGuard {
  explicit SlotGuard(std::shared_ptr<MainThreadDispatcher> d) { install_main_thread_dispatcher(std::move(d)); }
  ~SlotGuard() { install_main_thread_dispatcher(nullptr); }
};

TEST(RunOnMainThread, RunsTheJobThereAndGivesItsValue) {
  auto main = std::make_shared<QueueThread>();
  SlotGuard installed(main);
  auto where = run_on_main_thread("naming the displays", [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(where) << where.error().full();
  EXPECT_EQ(*where, main->id());

  // From a job on the main thread itself it runs inline: waiting for the queue would deadlock.
  auto nested = run_on_main_thread("outer", [] {
    return run_on_main_thread("inner", [] { return std::this_thread::get_id(); });
  });
  ASSERT_TRUE(nested);
  ASSERT_TRUE(*nested) << nested->error().full();
  EXPECT_EQ(**nested, main->id());
}

TEST(RunOnMainThread, EachFailureNamesTheJob) {
  const auto quick = 50ms;
  {
    auto none = run_on_main_thread("asking for permissions", [] { return 1; }, quick);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full(),
              "asking for permissions has to happen on the app's main thread, and this program has none to offer");
  }
  {
    auto closed = std::make_shared<FakeMainThreadDispatcher>();
    closed->close();
    SlotGuard installed(closed);
    bool ran = false;
    auto refused = run_on_main_thread("reading the layout", [&] { ran = true; }, quick);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "reading the layout: the app is shutting down");
    EXPECT_FALSE(ran);
  }
  {
    // Queued but never run: the wait ends at the limit.
    auto stalled = std::make_shared<FakeMainThreadDispatcher>();
    SlotGuard installed(stalled);
    auto late = run_on_main_thread("naming the displays", [] { return 1; }, quick);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().full(), "naming the displays: the app's main thread didn't answer within 0.05 s");
    // The job runs after all, once its caller has gone; its value is dropped unharmed.
    EXPECT_EQ(stalled->run_all(), 1);
  }
  {
    auto main = std::make_shared<QueueThread>();
    SlotGuard installed(main);
    auto threw = run_on_main_thread("checking which app is in front", []() -> int { throw std::runtime_error("no"); }, quick);
    ASSERT_FALSE(threw);
    EXPECT_EQ(threw.error().full(), "checking which app is in front failed on the main thread");
  }
}

TEST(RunOnMainThread, TheLimitIsFiveSecondsAndADroppedJobEndsTheWaitAtOnce) {
  ASSERT_EQ(Durations{}.main_thread_job, 5s);
  SlotGuard installed(std::make_shared<DroppingDispatcher>());
  const auto start = std::chrono::steady_clock::now();
  auto dropped = run_on_main_thread("naming the displays", [] { return 1; });
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().full(), "naming the displays: the app's main thread didn't answer within 5 s");
  // A dropped job answers through its own end, not through the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(RunOnMainThread, JobsFromFourThreadsKeepEachThreadsOrder) {
  auto main = std::make_shared<QueueThread>();
  SlotGuard installed(main);
  constexpr int kThreads = 4;
  constexpr int kJobs = 1000;
  std::vector<std::pair<int, int>> seen;  // touched on the main thread only
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto dispatcher = main_thread_dispatcher();
      for (int i = 0; i < kJobs; ++i) {
        // Half queued without waiting, half through the waiting call, in one sequence.
        if (i % 2 == 0) {
          EXPECT_TRUE(dispatcher->dispatch([&seen, t, i] { seen.emplace_back(t, i); }));
        } else {
          auto ran = run_on_main_thread("recording", [&seen, t, i] { seen.emplace_back(t, i); });
          EXPECT_TRUE(ran) << ran.error().full();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = run_on_main_thread("collecting", [&] { return seen; });
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), std::size_t{kThreads * kJobs});
  std::vector<int> next(kThreads, 0);
  for (const auto& [t, i] : *all) {
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
}

TEST(RunOnMainThread, TheInstalledFlagStaysSetOnceSet) {
  set_dispatcher_installed();
  install_main_thread_dispatcher(nullptr);
  EXPECT_TRUE(dispatcher_installed());
}

}  // namespace
}  // namespace marn
