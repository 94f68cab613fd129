#include "shell/tests/fake_desktop.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace marn {
namespace {

TEST(FakeShellDesktop, PostsRunInlineQueuedOrNotAtAll) {
  FakeShellDesktop desktop;
  int ran = 0;
  std::thread([&] { EXPECT_TRUE(desktop.post([&] { ++ran; })); }).join();
  EXPECT_EQ(ran, 1);  // inline by default, on the posting thread

  desktop.set_inline_posts(false);
  std::thread([&] {
    EXPECT_FALSE(desktop.on_main_thread());
    EXPECT_TRUE(desktop.post([&] { ran += 10; }));
  }).join();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(desktop.post([&] { ran += 100; }));  // the main thread itself runs it at once
  EXPECT_EQ(ran, 101);
  EXPECT_EQ(desktop.run_posted(), 1);
  EXPECT_EQ(ran, 111);

  std::thread([&] { EXPECT_TRUE(desktop.post([&] { ran += 1000; })); }).join();
  desktop.close_loop();
  EXPECT_FALSE(desktop.post([&] { ran += 5; }));
  EXPECT_EQ(desktop.run_posted(), 0);  // what was queued is dropped with the loop
  EXPECT_EQ(ran, 111);
}

TEST(FakeShellDesktop, WindowsByLabel) {
  FakeShellDesktop desktop;
  WindowSettings main;
  ASSERT_TRUE(desktop.create_window(main));
  EXPECT_FALSE(desktop.create_window(main));  // a label is made once
  EXPECT_FALSE(desktop.show_window("nope"));
  ASSERT_TRUE(desktop.hide_window("main"));
  EXPECT_TRUE(desktop.window("main")->hidden);
  EXPECT_EQ(desktop.window_facts("main")->visible, std::nullopt);
  WindowFacts facts;
  facts.visible = true;
  desktop.set_window_facts("main", facts);
  EXPECT_EQ(desktop.window_facts("main")->visible, true);
  ASSERT_TRUE(desktop.destroy_window("main"));
  EXPECT_FALSE(desktop.window_exists("main"));
  EXPECT_EQ(desktop.window_facts("main"), std::nullopt);
  EXPECT_TRUE(desktop.window_labels().empty());
}

}  // namespace
}  // namespace marn
