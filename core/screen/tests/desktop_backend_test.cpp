#include "core/screen/desktop_backend.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/screen/fake_desktop.hpp"

namespace marn {
namespace {

TEST(NamedKey, DebugNameShowsFunctionKeyNumber) {
  struct Case { const char* name; NamedKey key; const char* text; };
  const Case cases[] = {
      {"plain", NamedKey{NamedKey::Kind::page_up}, "PageUp"},
      {"function key", NamedKey::function(21), "F(21)"},
      {"keyword clash", NamedKey{NamedKey::Kind::delete_}, "Delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_name(c.key), c.text);
  }
}

TEST(FakeDesktop, RecordsJobsAndWatches) {
  FakeDesktop fake;
  std::vector<InputStep> steps{MoveTo{3, 4}, KeyStep{Key::character(U'a'), Direction::click}};
  ASSERT_TRUE(fake.input(steps).ok());
  ASSERT_EQ(fake.input_jobs().size(), 1u);
  EXPECT_EQ(fake.input_jobs()[0], steps);
  int reports = 0;
  fake.person_input();  // no watch yet: nobody hears it
  {
    auto watch = fake.start_input_watch([&] { ++reports; });
    ASSERT_NE(watch, nullptr);
    EXPECT_EQ(fake.watches_running(), 1);
    std::thread watcher([&] { fake.person_input(); });
    watcher.join();
  }
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(fake.watches_running(), 0);
  fake.set_watch_available(false);
  EXPECT_EQ(fake.start_input_watch([] {}), nullptr);
  EXPECT_EQ(fake.interrupts(), 0);
  fake.interrupt_input();
  EXPECT_EQ(fake.interrupts(), 1);
}

}  // namespace
}  // namespace marn
