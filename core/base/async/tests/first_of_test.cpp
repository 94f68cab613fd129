#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/async/tests/test_support.hpp"

namespace marn {
namespace {

using namespace marn::testing;

TEST(FirstOf, TheFirstReadySourceWinsAndTheOthersKeepWhatTheyHold) {
  Runtime rt;
  Queue<std::string> inbox;
  Notify changed;
  Flag ended;
  ASSERT_EQ(inbox.try_send("hello"), TrySend::sent);
  changed.notify_one();

  auto got = run(rt, first_of(make_limits(deadline(kLong)), inbox, changed, ended));
  ASSERT_TRUE((*got).kind() == NextKind::value);
  EXPECT_EQ((*got).index(), 0u);
  EXPECT_EQ((*got).value<0>(), "hello");

  auto next = run(rt, first_of(make_limits(deadline(kLong)), inbox, changed, ended));
  EXPECT_EQ((*next).index(), 1u) << "the notification was kept while the queue won";
  EXPECT_TRUE((*run(rt, first_of(make_limits(deadline(20ms)), inbox, changed, ended))).timed_out());
}

TEST(FirstOf, WakesOnAnySourceFromAnotherThread) {
  Runtime rt;
  Queue<int> inbox;
  Watch<int> setting(0);
  auto rx = setting.subscribe();
  StopSignal stop;
  std::thread setter([&] { setting.set(4); });
  auto got = run(rt, first_of(make_limits(stop, deadline(kLong)), inbox, rx));
  setter.join();
  ASSERT_EQ((*got).kind(), NextKind::value);
  EXPECT_EQ((*got).index(), 1u);
  EXPECT_EQ((*got).value<1>(), 4);

  inbox.close();
  auto closed = run(rt, first_of(make_limits(stop, deadline(kLong)), inbox, rx));
  EXPECT_TRUE((*closed).closed());
  EXPECT_EQ((*closed).index(), 0u);

  stop.request_stop();
  setting.set(5);
  EXPECT_TRUE((*run(rt, first_of(make_limits(stop), inbox, rx))).stopped()) << "a stop wins over every source";
}

}  // namespace
}  // namespace marn
