#include <gtest/gtest.h>

#include <memory>

#include "core/app/fake_main_thread_dispatcher.hpp"
#include "core/app/main_thread_dispatcher.hpp"

namespace marn {
namespace {

TEST(MainThreadJob, OwnsMoveOnlyStateAndRunsAtMostOnce) {
  int runs = 0;
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  MainThreadJob job([&runs, keep = std::make_unique<std::shared_ptr<int>>(std::move(owned))] { ++runs; });
  MainThreadJob moved = std::move(job);
  EXPECT_FALSE(job);  // NOLINT: the moved-from job is empty on purpose
  EXPECT_FALSE(watch.expired());
  moved();
  moved();  // already run: nothing happens
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(watch.expired()) << "what the job owned is released once it ran";
}

TEST(MainThreadDispatcherSlot, InstallingReplacesAndDropsTheEarlierOne) {
  auto first = std::make_shared<FakeMainThreadDispatcher>();
  std::weak_ptr<FakeMainThreadDispatcher> watch_first = first;
  install_main_thread_dispatcher(std::move(first));
  auto second = std::make_shared<FakeMainThreadDispatcher>();
  install_main_thread_dispatcher(second);
  EXPECT_TRUE(watch_first.expired());
  EXPECT_EQ(main_thread_dispatcher(), second);

  int ran = 0;
  EXPECT_TRUE(main_thread_dispatcher()->dispatch([&] { ++ran; }));
  EXPECT_EQ(ran, 0);  // queued, not run on the caller's thread
  EXPECT_EQ(second->run_all(), 1);
  EXPECT_EQ(ran, 1);

  second->close();  // the event loop is gone: jobs are refused and dropped unrun
  EXPECT_FALSE(main_thread_dispatcher()->dispatch([&] { ++ran; }));
  EXPECT_EQ(second->run_all(), 0);
  EXPECT_EQ(ran, 1);
  install_main_thread_dispatcher(nullptr);
  EXPECT_EQ(main_thread_dispatcher(), nullptr);
}

}  // namespace
}  // namespace marn
