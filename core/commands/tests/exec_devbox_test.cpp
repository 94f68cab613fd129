// The exec service end to end: the devbox opens exec streams over a real connection and the
// test checks what the box received, frame by frame.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/commands/exec_service.hpp"
#include "testing/temp_dir.hpp"
#include "testing/app/zoza_harness.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using namespace marn::testing;

// What the exec streams use; a base of Linked so that it outlives the connection.
struct Workspace {
  ~Workspace() {
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
  }
  BlockingPool pool{4};
  TempDir work;
  std::optional<std::string> saved_home;
  fs::path folder;
};

// A linked computer whose exec streams are served by serve_exec, with one allowed folder.
struct Linked : Workspace, LinkedComputer {
  Linked()
      : LinkedComputer(
            [this](StreamTask task) -> Task<void> {
              if (task.kind == StreamKind::exec) return serve_exec(std::move(task), pool);
              return serve_hold()(std::move(task));
            },
            [this](ZozaHarness& harness) {
              // Commands run in a login shell, which reads HOME's profile: keep this machine's out.
              if (const char* home = std::getenv("HOME")) saved_home = home;
              fs::create_directories(work.path() / "home");
              ::setenv("HOME", (work.path() / "home").c_str(), 1);
              fs::create_directories(work.path() / "project");
              folder = fs::canonical(work.path() / "project");
              allow_commands_in(harness.services(), folder.string(), AskMode::never);
            }) {}
  int open_with(const json& request) { return LinkedComputer::open_with("exec", request); }
};

TEST(ExecEndToEnd, RunsACommandInAnAllowedFolderAndStreamsItsOutput) {
  Linked l;
  const int id = l.open_with(json{{"t", "exec"}, {"by", "yeb"}, {"command", "pwd; sleep 0.1; echo oops >&2; exit 5"}});
  const json got = l.messages(id, 4);
  EXPECT_EQ(got[0]["json"]["t"], "started") << got.dump();
  EXPECT_EQ(got[0]["json"]["cwd"], l.folder.string());
  EXPECT_EQ(got[1]["kind"], 2);
  EXPECT_EQ(got[1]["text"], l.folder.string() + "\n");
  EXPECT_EQ(got[2]["kind"], 3);
  EXPECT_EQ(got[2]["text"], "oops\n");
  const json exit = got[3]["json"];
  EXPECT_EQ(exit["t"], "exit");
  EXPECT_EQ(exit["code"], 5);
  EXPECT_EQ(exit["outputBytes"], l.folder.string().size() + 1 + 5);
  l.expect_clean_end(id);

  std::vector<std::string> actions;
  for (const auto& a : l.h.activity()) {
    if (a["kind"] == "command") actions.push_back(a["action"]);
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"started", "finished"}));
}

TEST(ExecEndToEnd, TheBoxKillsACommandThatRuns) {
  Linked l;
  const int id = l.open_with(json{{"t", "exec"}, {"command", "echo ready; sleep 1000"}});
  const json first = l.messages(id, 2);
  EXPECT_EQ(first[0]["json"]["t"], "started");
  EXPECT_EQ(first[1]["text"], "ready\n");
  (void)l.call("message", json{{"stream", id}, {"json", {{"t", "kill"}}}});
  const json exit = l.messages(id, 1)[0]["json"];  // taken messages are not given again
  EXPECT_EQ(exit["reason"], "stopped by the box") << exit.dump();
  EXPECT_EQ(exit["stopped"], true);
  l.expect_clean_end(id);
}

TEST(ExecEndToEnd, MegabytesOfOutputArriveWithinTheBoxsCredit) {
  Linked l;
  constexpr std::uint64_t kBytes = 12 * 1024 * 1024 + 5;
  const json request = {{"t", "exec"},
                        {"command", "head -c " + std::to_string(kBytes) + " /dev/zero"},
                        {"maxOutput", 16777216}};
  auto got = l.call("bulk", json{{"service", "exec"},
                                 {"request", request},
                                 {"end", false},
                                 {"until_end", true},
                                 {"parse", true},
                                 {"timeout", 120}});
  ASSERT_EQ(got["streams"].size(), 1u) << got.dump();
  const json stream = got["streams"][0];
  EXPECT_TRUE(stream["end_received"]) << stream.dump();
  EXPECT_TRUE(stream["violations"].empty()) << stream.dump();
  EXPECT_EQ(stream["parsed"]["bytes"]["2"], kBytes) << stream.dump();
  const json last = stream["parsed"]["json"].back();
  EXPECT_EQ(last["t"], "exit");
  EXPECT_EQ(last["outputBytes"], kBytes);
  EXPECT_EQ(last["truncated"], false);
}

}  // namespace
}  // namespace marn
