// A service stream end to end: the devbox opens a stream, the test service on it asks the person,
// the test stands in for the window and answers, and the box receives the reply.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "core/commands/commands_host.hpp"
#include "core/commands/ask_person.hpp"
#include "core/commands/service_stream.hpp"
#include "testing/app/zoza_harness.hpp"

namespace marn {
namespace {

using namespace marn::testing;

// The test's service: takes an exec-style request, says it waits, asks the person, and answers
// {"t": "result", "ran": command} or refuses.
Task<void> ask_then_answer(StreamTask task) {
  co_await send_open_ok(task);
  {
    ServiceStream stream(task, co_await boost::asio::this_coro::executor);
    auto request = co_await take_first_request(
        stream, task.services->durations.first_request, [](const JsonValue& v) { return is_request_of(v, "exec"); }, "expected an exec request");
    if (request) {
      const std::string by = read_by(*request);
      const std::string command = text_member(*request, "command").value_or("");
      Oversight& oversight = commands_host(task).oversight;
      if (oversight.can_ask()) (void)co_await send_waiting(stream, "waiting for you to approve it on the computer");
      PendingApproval question;
      question.kind = "run";
      question.title = "Run a command?";
      question.detail = command;
      question.by = by;
      const bool yes = co_await ask_person(oversight, std::move(question), task.stop, task.services->durations.approval,
                                           task.services->clock);
      if (task.stop.stopped()) {
        co_await stream.finish_stream("stopped on the computer");
      } else if (!yes) {
        co_await refuse(stream, "you said no");
      } else {
        nlohmann::json result = {{"t", "result"}, {"ran", command}};
        (void)co_await stream.send_json(result);
        co_await stream.finish_stream();
      }
    }
  }
}

ServeStream serve_stream() {
  return [](StreamTask task) -> Task<void> { return ask_then_answer(std::move(task)); };
}

struct Linked : LinkedComputer {
  Linked()
      : LinkedComputer(serve_stream(), [](ZozaHarness& harness) {
          allow_commands_in(harness.services(), harness.dir().string());
          harness.services().oversight.set_can_ask(true);
        }) {}
  // Opens an exec stream and sends the request; gives the stream id.
  int open_and_ask(const std::string& command) {
    return open_with("exec", json{{"t", "exec"}, {"by", "yeb"}, {"command", command}});
  }
  // The window: the question as it is listed.
  std::optional<PendingApproval> question() {
    std::optional<PendingApproval> got;
    eventually([&] {
      auto listed = h.services().oversight.approval_views();
      if (!listed.empty()) got = listed.front();
      return got.has_value();
    });
    return got;
  }
};

TEST(ServiceStreamEndToEnd, ThePersonsYesReachesTheBoxAsTheReply) {
  Linked l;
  const int id = l.open_and_ask("make test");
  auto q = l.question();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->detail, "make test");
  EXPECT_EQ(q->by, "yeb");
  EXPECT_TRUE(l.h.services().oversight.answer_approval(q->id, true));

  auto got = l.call("messages", json{{"stream", id}, {"count", 2}});
  ASSERT_EQ(got["messages"].size(), 2u) << got.dump();
  EXPECT_EQ(got["messages"][0]["text"],
            R"({"message":"waiting for you to approve it on the computer","t":"waiting"})");
  EXPECT_EQ(got["messages"][1]["text"], R"({"ran":"make test","t":"result"})");
  l.expect_clean_end(id);
  EXPECT_TRUE(l.h.services().oversight.approval_views().empty());
}

TEST(ServiceStreamEndToEnd, ThePersonsNoIsARefusal) {
  Linked l;
  const int id = l.open_and_ask("rm -rf build");
  auto q = l.question();
  ASSERT_TRUE(q);
  EXPECT_TRUE(l.h.services().oversight.answer_approval(q->id, false));
  auto got = l.call("messages", json{{"stream", id}, {"count", 2}});
  ASSERT_EQ(got["messages"].size(), 2u) << got.dump();
  EXPECT_EQ(got["messages"][1]["json"], (json{{"t", "refused"}, {"message", "you said no"}}));
  EXPECT_TRUE(l.call("wait", json{{"stream", id}, {"until", "end"}})["end_received"]);
}

TEST(ServiceStreamEndToEnd, AQuestionLeavesTheWindowWhenTheBoxResetsTheStream) {
  Linked l;
  const int id = l.open_and_ask("sleep 1");
  ASSERT_TRUE(l.question());
  (void)l.call("reset", json{{"stream", id}, {"reason", "the agent gave up"}});
  EXPECT_TRUE(eventually([&] { return l.h.services().oversight.approval_views().empty(); }));
  EXPECT_TRUE(eventually([&] { return l.h.services().status.get().active_streams == 0; }));
}

}  // namespace
}  // namespace marn
