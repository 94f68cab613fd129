#include "core/commands/ask_person.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/async/runtime.hpp"
#include "core/base/clock.hpp"
#include "core/base/durations.hpp"
#include "testing/eventually.hpp"
#include "testing/settable_clock.hpp"
#include "core/commands/tests/sample_question.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::sample_question;

// Asks and passes the answer on; a plain function, so its frame owns what it holds.
Task<void> ask_and_tell(Oversight& o, PendingApproval q, StopSignal stop, OneShot<bool>::Sender tx,
                        const WallClock& clock = system_wall_clock()) {
  const bool yes = co_await ask_person(o, std::move(q), std::move(stop), Durations{}.approval, clock);
  tx.send(yes);
}

// Waits (briefly) until the window lists `n` questions, as the window's watcher would.
std::vector<PendingApproval> wait_for_questions(const Oversight& o, std::size_t n) {
  (void)testing::eventually([&] { return o.approval_views().size() >= n; });
  return o.approval_views();
}

TEST(AskPerson, WithoutAWindowAnswersNoAndListsNothing) {
  Oversight o;
  Runtime rt;
  const auto bumps = o.approvals_changed().count();
  auto got = block_on(rt, ask_person(o, sample_question("a"), StopSignal(), Durations{}.approval, system_wall_clock()),
                      deadline(5s));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(o.approval_views().empty());
  EXPECT_EQ(o.approvals_changed().count(), bumps);
}

TEST(AskPerson, ThePersonsAnswerReachesTheAsker) {
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "yes" : "no");
    Oversight o;
    Runtime rt;
    o.set_can_ask(true);
    const testing::SettableClock clock(1'700'000'000'000);
    auto answer = OneShot<bool>::make();
    rt.spawn(ask_and_tell(o, sample_question("a"), StopSignal(), std::move(answer.first), clock), "asker");

    auto listed = wait_for_questions(o, 1);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, 1u);
    EXPECT_EQ(listed[0].title, "a");
    EXPECT_EQ(listed[0].note, sample_question("a").note);
    EXPECT_EQ(listed[0].asked_at_ms, 1'700'000'000'000u);  // the time of asking, from the clock handed in
    EXPECT_TRUE(o.answer_approval(listed[0].id, allow));

    auto got = answer.second.recv_blocking(deadline(10s));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, allow);
    EXPECT_TRUE(o.approval_views().empty());
  }
}

TEST(AskPerson, NoAnswerWithinTheLimitIsNoAndLeavesTheWindow) {
  Oversight o;
  Runtime rt;
  o.set_can_ask(true);
  auto seen = o.approvals_changed().subscribe();
  const auto start = std::chrono::steady_clock::now();
  auto got = block_on(rt, ask_person(o, sample_question("a"), StopSignal(), 50ms, system_wall_clock()), deadline(10s));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_TRUE(o.approval_views().empty());
  // Once when it was added and once when it left.
  EXPECT_EQ(o.approvals_changed().count(), 2u);
  EXPECT_TRUE(seen.has_changed());
}

TEST(AskPerson, AQuestionWhoseAskerStoppedLeavesTheWindowAtOnce) {
  Oversight o;
  Runtime rt;
  o.set_can_ask(true);
  StopSignal stream_stop;
  auto answer = OneShot<bool>::make();
  rt.spawn(ask_and_tell(o, sample_question("a"), stream_stop, std::move(answer.first)), "asker");
  ASSERT_EQ(wait_for_questions(o, 1).size(), 1u);

  stream_stop.request_stop();
  auto got = answer.second.recv_blocking(deadline(10s));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(o.approval_views().empty());
  // The person's late click reaches nobody and changes nothing.
  EXPECT_FALSE(o.answer_approval(1, true));
}

TEST(AskPerson, StopAllWorkAnswersEveryWaitingQuestionNo) {
  Oversight o;
  Runtime rt;
  o.set_can_ask(true);
  std::vector<OneShot<bool>::Receiver> answers;
  for (const char* title : {"a", "b", "c"}) {
    auto ends = OneShot<bool>::make();
    answers.push_back(std::move(ends.second));
    rt.spawn(ask_and_tell(o, sample_question(title), StopSignal(), std::move(ends.first)), "asker");
    // One after the other, so the ids follow the order of asking.
    ASSERT_EQ(wait_for_questions(o, answers.size()).size(), answers.size());
  }
  const auto listed = o.approval_views();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id + 1, listed[1].id);
  EXPECT_EQ(listed[1].id + 1, listed[2].id);

  o.stop_all_work();
  for (auto& rx : answers) {
    auto got = rx.recv_blocking(deadline(10s));
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  EXPECT_TRUE(o.approval_views().empty());
}

}  // namespace
}  // namespace marn
