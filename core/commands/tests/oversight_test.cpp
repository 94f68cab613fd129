#include "core/commands/oversight.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/commands/tests/sample_question.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::sample_question;

RunningCommand command(std::string line) { return RunningCommand{std::move(line), "/w/p", "yeb", 0, 10}; }

TEST(Oversight, GivesIdsFromOneAndKeepsTheOrderOfAsking) {
  Oversight o;
  auto [first, rx1] = o.post_approval(sample_question("a"), 100);
  auto [second, rx2] = o.post_approval(sample_question("b"), 200);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  const auto views = o.approval_views();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].title, "a");
  EXPECT_EQ(views[0].id, 1u);
  EXPECT_EQ(views[0].asked_at_ms, 100u);
  EXPECT_EQ(views[1].title, "b");
  EXPECT_EQ(views[1].id, 2u);

  EXPECT_EQ(o.register_command(command("ls")).id, 1u);
  EXPECT_EQ(o.register_command(command("pwd")).id, 2u);
}

TEST(Oversight, ConcurrentQuestionsGetDistinctIds) {
  Oversight o;
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  std::vector<OneShot<bool>::Receiver> keep[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) keep[t].push_back(o.post_approval(sample_question("q"), 1).second);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> ids;
  for (const auto& v : o.approval_views()) ids.insert(v.id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(Oversight, AnsweringTakesTheEntryOutAndWakesTheAsker) {
  Oversight o;
  auto [id, rx] = o.post_approval(sample_question("a"), 1);
  auto seen = o.approvals_changed().subscribe();

  std::optional<bool> got;
  std::thread asker([&, rx = std::move(rx)]() mutable {
    auto answer = rx.recv_blocking(deadline(10s));
    if (answer) got = *answer;
  });
  EXPECT_TRUE(o.answer_approval(id, true));
  asker.join();
  EXPECT_EQ(got, true);
  EXPECT_TRUE(o.approval_views().empty());
  EXPECT_TRUE(seen.has_changed());

  // The same id again (a second click) changes nothing and wakes nobody.
  seen.current();
  EXPECT_FALSE(o.answer_approval(id, false));
  EXPECT_FALSE(seen.has_changed());
}

TEST(Oversight, RemovingAnUnansweredQuestionClosesItsSlot) {
  Oversight o;
  auto [id, rx] = o.post_approval(sample_question("a"), 1);
  auto seen = o.approvals_changed().subscribe();
  o.remove_approval(id);
  EXPECT_TRUE(o.approval_views().empty());
  EXPECT_TRUE(seen.has_changed());
  EXPECT_TRUE(rx.recv_blocking(deadline(1s)).closed());  // reads as no answer, never as yes
}

TEST(Oversight, StopAllWorkAnswersEveryQuestionNoAndStopsEveryCommand) {
  Oversight o;
  std::vector<OneShot<bool>::Receiver> answers;
  for (const char* t : {"a", "b", "c"}) answers.push_back(o.post_approval(sample_question(t), 1).second);
  const auto ls = o.register_command(command("ls"));
  const auto make = o.register_command(command("make"));
  auto running_seen = o.running_changed().subscribe();

  o.stop_all_work();

  for (auto& rx : answers) EXPECT_EQ(rx.try_recv(), false);
  EXPECT_TRUE(o.approval_views().empty());
  EXPECT_TRUE(ls.stop.stopped());
  EXPECT_TRUE(make.stop.stopped());
  // Commands stay listed until their tasks unregister them, so the watch has not moved.
  EXPECT_EQ(o.running_views().size(), 2u);
  EXPECT_FALSE(running_seen.has_changed());

  o.unregister_command(ls.id);
  o.unregister_command(make.id);
  EXPECT_TRUE(o.running_views().empty());
  EXPECT_TRUE(running_seen.has_changed());
}

TEST(Oversight, StopAllWorkBumpsTheApprovalsWatchOnce) {
  Oversight o;
  for (const char* t : {"a", "b", "c"}) o.post_approval(sample_question(t), 1);
  const auto before = o.approvals_changed().count();
  o.stop_all_work();
  EXPECT_EQ(o.approvals_changed().count(), before + 1);
}

TEST(Oversight, UnregisteringBumpsEvenWhenNothingWasListed) {
  Oversight o;
  auto seen = o.running_changed().subscribe();
  o.unregister_command(42);
  EXPECT_TRUE(seen.has_changed());
  // A stop for a command that already ended does nothing.
  const auto r = o.register_command(command("ls"));
  o.unregister_command(r.id);
  o.stop_all_work();
  EXPECT_FALSE(r.stop.stopped());
}

}  // namespace
}  // namespace marn
