// The exec service end to end: the devbox opens exec streams over a real connection and the
// test checks what the box received, frame by frame.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/commands/exec_service.hpp"
#include "core/state/tests/temp_dir.hpp"
#include "core/tunnel/tests/zoza_harness.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using namespace marn::testing;

// A linked computer whose exec streams are served by serve_exec, with one allowed folder.
struct Linked {
  Linked()
      : h([this](StreamTask task) -> Task<void> {
          if (task.kind == StreamKind::exec) return serve_exec(std::move(task), pool);
          return serve_hold()(std::move(task));
        }) {
    // Commands run in a login shell, which reads HOME's profile: keep this machine's out.
    if (const char* home = std::getenv("HOME")) saved_home = home;
    fs::create_directories(work.path() / "home");
    ::setenv("HOME", (work.path() / "home").c_str(), 1);
    fs::create_directories(work.path() / "project");
    folder = fs::canonical(work.path() / "project");
    (void)h.services().change_settings([&](Settings& s) {
      s.tiers.commands = true;
      AllowedFolder f;
      f.path = folder.string();
      f.ask = AskMode::never;
      s.folders = {f};
    });
    c.emplace(h, h.config());
    (void)wait_hello(c->conn());
  }
  ~Linked() {
    c->command(ZozaCommand::stop);
    EXPECT_TRUE(c->outcome());
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
  }
  json call(std::string_view name, json body) {
    body["conn"] = c->conn();
    return box(name, body);
  }
  int open_with(const json& request) {
    auto opened = call("open", json{{"service", "exec"}, {"wait", true}});
    EXPECT_EQ(opened["state"], "open") << opened.dump();
    const int id = opened["id"];
    (void)call("message", json{{"stream", id}, {"json", request}});
    return id;
  }
  json messages(int id, int count) {
    auto got = call("messages", json{{"stream", id}, {"count", count}});
    EXPECT_EQ(got["messages"].size(), static_cast<std::size_t>(count)) << got.dump();
    return got["messages"];
  }
  json expect_clean_end(int id) {
    auto ended = call("wait", json{{"stream", id}, {"until", "end"}});
    EXPECT_TRUE(ended["end_received"]) << ended.dump();
    EXPECT_TRUE(ended["violations"].empty()) << ended.dump();
    return ended;
  }

  BlockingPool pool{4};  // outlives the harness, whose streams use it
  TempDir work;
  std::optional<std::string> saved_home;
  fs::path folder;
  ZozaHarness h;
  std::optional<RunningConnection> c;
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
