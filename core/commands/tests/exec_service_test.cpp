#include "core/commands/exec_service.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/base/durations.hpp"
#include "core/screen/fake_desktop.hpp"
#include "core/app/core.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "core/app/fake_credential_store.hpp"
#include "testing/activity.hpp"
#include "testing/eventually.hpp"
#include "testing/stream_box.hpp"
#include "testing/temp_dir.hpp"
#include "core/model/zoza_file_io.hpp"
#include "core/tunnel/frame.hpp"
#include "core/tunnel/message.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::uint32_t kStreamId = 7;

// One message the service sent the box: its kind byte and the rest.
struct BoxMessage {
  std::uint8_t kind = 0;
  std::string bytes;
  json value;  // kind 0
};

// Whether a process with this id still runs (a zombie runs nothing).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return testing::eventually([&] { return !alive(pid); }, limit);
}

std::string seq_text(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\n";
  return out;
}

// The box's side of one exec stream, played by the test on its own thread: it feeds the stream's
// incoming queue and reads every frame the service sends.
class ExecServiceTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Commands run in a login shell, which reads the profile of HOME: an empty home keeps this
    // machine's own start-up scripts out of the tests.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    fs::create_directories(temp_.path() / "home");
    ::setenv("HOME", (temp_.path() / "home").c_str(), 1);
    data_ = temp_.path() / "data";
    work_ = temp_.path() / "work";
    fs::create_directories(data_);
    fs::create_directories(work_);
    work_ = fs::canonical(work_);
    open_core_with(Durations{});
    rt_ = std::make_unique<Runtime>();
  }

  // (Re)opens the core over the data folder with `limits`; a test that shortens a limit calls
  // it first.
  void open_core_with(const Durations& limits) {
    auto browser = std::make_shared<FakeBrowserManager>(data_);
    CorePlatform platform{std::make_shared<FakeDesktop>(), browser};
    platform.environment.durations = limits;
    auto opened = open_core(data_, std::make_shared<FakeCredentialStore>(), "test", std::move(platform));
    ASSERT_TRUE(opened.ok()) << opened.error().full();
    core_ = std::move(opened).value();
  }

  void TearDown() override {
    if (box_) box_->task.stop.request_stop();
    if (served_) {
      EXPECT_TRUE(testing::eventually([&] { return served_->is_set(); })) << "the service didn't end";
    }
    rt_.reset();
    EXPECT_EQ(escaped_task_exceptions(), escaped_at_start_);
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  Services& services() { return *core_->services; }

  void allow(const fs::path& folder, AskMode ask) {
    auto changed = services().change_settings([&](Settings& s) {
      AllowedFolder f;
      f.path = fs::canonical(folder).string();
      f.ask = ask;
      s.folders.push_back(f);
    });
    ASSERT_TRUE(changed.saved) << changed.saved.error().full();
  }

  // Starts the service with `window` bytes of credit; the first request follows with send().
  void open(std::uint64_t window = kStreamWindow) {
    box_ = std::make_unique<testing::StreamBox>(testing::StreamBox::Options{StreamKind::exec, kStreamId, window});
    box_->withhold_credit = withhold_;
    box_->task.target.service = "exec";
    box_->task.services = core_->services;
    served_ = rt_->spawn(serve_exec(box_->task, rt_->blocking()), "serve-exec");
  }

  StreamTask& task() { return box_->task; }
  void send_raw(std::uint8_t kind, std::string_view body) { ASSERT_EQ(box_->send_message(kind, body), TrySend::sent); }
  void send(const json& message) { send_raw(0, message.dump()); }
  void end_input() { ASSERT_EQ(box_->end(), TrySend::sent); }
  // A box grants credit again as it takes data in, unless the test holds it back.
  void withhold_credit(bool withhold) {
    withhold_ = withhold;
    if (box_) box_->withhold_credit = withhold;
  }

  // Forgets the stream served last, for the next row of a table.
  void next_stream() {
    box_.reset();
    messages_.clear();
    ended_ = false;
    reset_.reset();
  }

  // Opens the stream and sends the request.
  void start(const json& request, std::uint64_t window = kStreamWindow) {
    open(window);
    send(request);
  }

  // Reads frames until `done()` holds, the stream ended, or the limit passed. True when done.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const Deadline until = deadline(limit);
    while (!done()) {
      if (ended_ || reset_) return done();
      auto event = box_->next(until);
      EXPECT_LE(box_->largest_data(), kMaxDataBytes);
      switch (event.kind) {
        case testing::BoxEvent::Kind::message: {
          BoxMessage m;
          m.kind = event.message_kind();
          m.bytes = event.body();
          if (m.kind == 0) m.value = json::parse(m.bytes);
          messages_.push_back(std::move(m));
          break;
        }
        case testing::BoxEvent::Kind::end:
          ended_ = true;
          break;
        case testing::BoxEvent::Kind::reset:
          reset_ = event.reason;
          break;
        case testing::BoxEvent::Kind::open_fail:
          break;
        case testing::BoxEvent::Kind::timed_out:
          return done();
      }
    }
    return true;
  }

  // Reads until the stream ended and the service returned.
  void finish(std::chrono::milliseconds limit = 30s) {
    ASSERT_TRUE(read_until([&] { return ended_ || reset_.has_value(); }, limit)) << "the stream didn't end";
    ASSERT_TRUE(testing::eventually([&] { return served_->is_set(); })) << "the service didn't return";
  }

  std::vector<json> json_messages() const {
    std::vector<json> out;
    for (const auto& m : messages_) {
      if (m.kind == 0) out.push_back(m.value);
    }
    return out;
  }
  std::optional<json> message_of(std::string_view t) const {
    for (const auto& m : messages_) {
      if (m.kind == 0 && m.value.value("t", "") == t) return m.value;
    }
    return std::nullopt;
  }
  std::string output(std::uint8_t kind) const {
    std::string out;
    for (const auto& m : messages_) {
      if (m.kind == kind) out += m.bytes;
    }
    return out;
  }
  // The pid of the "started" message, read as soon as it came.
  pid_t started_pid() {
    EXPECT_TRUE(read_until([&] { return message_of("started").has_value(); })) << "no started message";
    auto started = message_of("started");
    return started ? started->at("pid").get<pid_t>() : 0;
  }

  std::vector<json> activity() const { return testing::activity_lines_untimed(data_); }
  std::vector<json> command_activity() const {
    std::vector<json> out;
    for (auto& a : activity()) {
      if (a.value("kind", "") == "command") out.push_back(a);
    }
    return out;
  }

  TempDir temp_;
  std::optional<std::string> saved_home_;
  fs::path data_;
  fs::path work_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<Runtime> rt_;
  std::uint64_t escaped_at_start_ = escaped_task_exceptions();
  std::unique_ptr<testing::StreamBox> box_;
  std::optional<Flag> served_;

  std::vector<BoxMessage> messages_;
  bool ended_ = false;
  std::optional<std::string> reset_;
  bool withhold_ = false;
};

json exec(std::string command) { return json{{"t", "exec"}, {"by", "yeb"}, {"command", std::move(command)}}; }

TEST_F(ExecServiceTest, RunsACommandAndReportsItsExit) {
  allow(work_, AskMode::never);
  fs::create_directories(work_ / "sub");
  auto request = exec("echo \"$VANTREL_MARN $(pwd)\"; echo warn >&2; exit 3");
  request["cwd"] = "sub";
  start(request);
  finish();
  EXPECT_TRUE(box_->opened());
  EXPECT_FALSE(reset_);
  EXPECT_EQ(output(2), "1 " + (work_ / "sub").string() + "\n");
  EXPECT_EQ(output(3), "warn\n");

  auto started = message_of("started");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->at("cwd"), (work_ / "sub").string());
  EXPECT_EQ(started->at("shell"), "sh");
  EXPECT_EQ(started->at("timeoutSec"), 600);
  EXPECT_GT(started->at("pid").get<int>(), 0);
  auto exit = message_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("code"), 3);
  EXPECT_TRUE(exit->at("reason").is_null());
  EXPECT_EQ(exit->at("stopped"), false);
  EXPECT_EQ(exit->at("timedOut"), false);
  EXPECT_EQ(exit->at("truncated"), false);
  EXPECT_EQ(exit->at("outputBytes"), output(2).size() + output(3).size());
  // The exit message is the last one, and its keys come in byte order.
  EXPECT_EQ(messages_.back().value.value("t", ""), "exit");
  EXPECT_EQ(messages_.back().bytes.rfind("{\"code\":3,\"ms\":", 0), 0u) << messages_.back().bytes;

  auto commands = command_activity();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].at("action"), "started");
  EXPECT_EQ(commands[0].at("cwd"), (work_ / "sub").string());
  EXPECT_EQ(commands[0].at("by"), "yeb");
  EXPECT_EQ(commands[1].at("action"), "finished");
  EXPECT_EQ(commands[1].at("exitCode"), 3);
  EXPECT_EQ(commands[1].at("detail"), fmt::format("{} bytes of output", exit->at("outputBytes").get<int>()));
  EXPECT_TRUE(services().oversight.running_views().empty());
}

TEST_F(ExecServiceTest, StreamsALotOfOutputOnBothStreamsWholeAndInOrder) {
  allow(work_, AskMode::never);
  auto request = exec("seq 1 150000 & seq 1 150000 >&2; wait");
  request["maxOutput"] = 16777216;
  start(request);
  finish(60s);
  const std::string expected = seq_text(1, 150000);
  EXPECT_EQ(output(2).size(), expected.size());
  EXPECT_TRUE(output(2) == expected) << "standard output came cut or out of order";
  EXPECT_TRUE(output(3) == expected) << "standard error came cut or out of order";
  auto exit = message_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("outputBytes"), 2 * expected.size());
  EXPECT_EQ(exit->at("truncated"), false);
  EXPECT_EQ(exit->at("code"), 0);
  // Every output message holds one read of at most 16384 bytes.
  for (const auto& m : messages_) {
    if (m.kind == 2 || m.kind == 3) {
      EXPECT_LE(m.bytes.size(), 16384u);
    }
  }
}

TEST_F(ExecServiceTest, CutsOutputAtTheCapButCountsAllOfIt) {
  allow(work_, AskMode::never);
  auto request = exec("head -c 3000 /dev/zero");
  request["maxOutput"] = 10;  // raised to the least cap, 1024
  start(request);
  finish();
  EXPECT_EQ(output(2).size(), 1024u);
  auto exit = message_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("truncated"), true);
  EXPECT_EQ(exit->at("outputBytes"), 3000);
  auto commands = command_activity();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().at("detail"), "2.9 KB of output, cut off at the cap");
}

TEST_F(ExecServiceTest, ReportsTheEffectiveTimeOut) {
  struct Case {
    const char* name;
    json timeout;
    int reported;
  };
  const Case cases[] = {
      {"absent", nullptr, 600},
      {"zero becomes one", 0, 1},
      {"above the longest", 100000, 14400},
  };
  allow(work_, AskMode::never);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = exec("true");
    if (!c.timeout.is_null()) request["timeoutSec"] = c.timeout;
    start(request);
    finish();
    auto started = message_of("started");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->at("timeoutSec"), c.reported);
    next_stream();
  }
}

TEST_F(ExecServiceTest, ACommandThatOutlivesItsTimeOutIsKilledWithItsGroup) {
  allow(work_, AskMode::never);
  auto request = exec("sleep 1000 & echo $!; sleep 1000");
  request["timeoutSec"] = 0;  // one second
  const auto began = std::chrono::steady_clock::now();
  start(request);
  ASSERT_TRUE(read_until([&] { return output(2).find('\n') != std::string::npos; }));
  const pid_t job = std::stoi(output(2));
  const pid_t leader = started_pid();
  finish();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
  auto exit = message_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("reason"), "timed out");
  EXPECT_EQ(exit->at("timedOut"), true);
  EXPECT_EQ(exit->at("stopped"), false);
  EXPECT_TRUE(exit->at("code").is_null());
  EXPECT_TRUE(gone_within(job, 5s)) << "the background job outlived its command";
  EXPECT_FALSE(alive(leader));
  auto commands = command_activity();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().at("action"), "stopped");
  EXPECT_FALSE(commands.back().contains("exitCode"));
  EXPECT_EQ(commands.back().at("detail").get<std::string>().rfind("timed out; ", 0), 0u);
}

TEST_F(ExecServiceTest, AKillFromTheBoxEndsTheWholeGroup) {
  allow(work_, AskMode::never);
  // Grandchildren in the background, one of them a shell of its own: a kill of the leader alone
  // would leave them running.
  start(exec("sleep 1000 & echo $!; sh -c 'sleep 1000' & echo $!; wait"));
  ASSERT_TRUE(read_until([&] {
    const auto out = output(2);
    return std::count(out.begin(), out.end(), '\n') >= 2;
  }));
  std::istringstream pids(output(2));
  pid_t a = 0;
  pid_t b = 0;
  pids >> a >> b;
  send(json{{"t", "kill"}});
  send(json{{"t", "kill"}, {"extra", 1}});  // a second kill only repeats it
  finish();
  auto exit = message_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("reason"), "stopped by the box");
  EXPECT_EQ(exit->at("stopped"), true);
  EXPECT_EQ(exit->at("timedOut"), false);
  EXPECT_TRUE(exit->at("code").is_null());
  EXPECT_TRUE(gone_within(a, 5s));
  EXPECT_TRUE(gone_within(b, 5s));
}

TEST_F(ExecServiceTest, AKillIsSeenWhileOutputWaitsForCredit) {
  allow(work_, AskMode::never);
  // Enough credit for "started" and a little output, then none: the command blocks on its pipe.
  withhold_credit(true);
  start(exec("yes"), 2000);
  const pid_t pid = started_pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::stays_for(200ms, [&] { return alive(pid); }));
  send(json{{"t", "kill"}});
  // Still without credit, the command must die.
  EXPECT_TRUE(gone_within(pid, 5s)) << "the kill waited for the box's credit";
  withhold_credit(false);
  task().window.add(kStreamWindow);
  finish();
  auto exit = message_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("reason"), "stopped by the box");
  EXPECT_GT(exit->at("outputBytes").get<std::uint64_t>(), 0u);
}

TEST_F(ExecServiceTest, ThePersonsStopAndTheStreamsEndStopTheCommand) {
  struct Case {
    const char* name;
    std::function<void(ExecServiceTest&)> stop;
    bool stream_left;
  };
  const Case cases[] = {
      {"stop commands in the app", [](ExecServiceTest& t) { t.services().oversight.stop_all_work(); }, false},
      {"the stream left the table", [](ExecServiceTest& t) { t.task().stop.request_stop(); }, true},
  };
  allow(work_, AskMode::never);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(exec("sleep 1000"));
    const pid_t pid = started_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(services().oversight.running_views().size(), 1u);
    EXPECT_EQ(services().oversight.running_views()[0].command, "sleep 1000");
    c.stop(*this);
    EXPECT_TRUE(gone_within(pid, 5s));
    ASSERT_TRUE(testing::eventually([&] { return served_->is_set(); }));
    EXPECT_TRUE(services().oversight.running_views().empty());
    if (!c.stream_left) {
      finish();
      auto exit = message_of("exit");
      ASSERT_TRUE(exit);
      EXPECT_EQ(exit->at("reason"), "stopped on the computer");
      EXPECT_EQ(exit->at("stopped"), true);
    }
    auto commands = command_activity();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().at("action"), "stopped");
    EXPECT_EQ(commands.back().at("detail"), "stopped on the computer; 0 bytes of output");
    next_stream();
  }
}

TEST_F(ExecServiceTest, TheCommandGoesOnAfterTheBoxEndsItsSide) {
  allow(work_, AskMode::never);
  start(exec("sleep 0.3; echo done"));
  end_input();
  finish();
  EXPECT_EQ(output(2), "done\n");
  auto exit = message_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->at("code"), 0);
}

TEST_F(ExecServiceTest, ABackgroundJobInTheGroupEndsWithTheShell) {
  allow(work_, AskMode::never);
  const auto began = std::chrono::steady_clock::now();
  start(exec("sleep 100 & echo started"));
  finish();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms) << "the drain waited for a killed job";
  EXPECT_EQ(output(2), "started\n");
  EXPECT_EQ(message_of("exit")->at("code"), 0);
}

TEST_F(ExecServiceTest, TheDrainGivesUpOnAJobThatLeftTheGroup) {
  Durations d;
  d.output_drain = 300ms;
  open_core_with(d);
  allow(work_, AskMode::never);
  // setsid puts the job in a session of its own, out of reach of the group kill; it keeps the
  // output pipe open.
  start(exec("setsid sh -c 'echo $$; exec sleep 1000' & sleep 0.2; echo end"));
  finish();
  std::istringstream out(output(2));
  pid_t escaped = 0;
  out >> escaped;
  ASSERT_GT(escaped, 0);
  ASSERT_TRUE(message_of("exit"));
  EXPECT_EQ(message_of("exit")->at("code"), 0);
  ::kill(escaped, SIGKILL);
}

TEST_F(ExecServiceTest, RefusesWhatItCantRun) {
  fs::create_directories(temp_.path() / "elsewhere");
  testing::write_file(work_ / "file.txt", "x");
  allow(work_, AskMode::never);
  struct Case {
    const char* name;
    json request;
    std::string refusal;
    std::string recorded_command;
    std::optional<std::string> recorded_cwd;
  };
  const std::string long_command(8193, 'x');
  const std::string outside = (temp_.path() / "elsewhere").string();
  const Case cases[] = {
      // Without a command there is nothing to run.
      {"no command", {{"t", "exec"}}, "bad request: missing field `command`", "", std::nullopt},
      // A type error is a bad request.
      {"number for args", {{"t", "exec"}, {"command", "ls"}, {"args", 3}}, "", "", std::nullopt},
      // Only sh, pwsh and none can run here.
      {"unknown shell", {{"t", "exec"}, {"command", "ls"}, {"shell", "fish"}},
       "shell fish isn't available on this computer", "ls", std::nullopt},
      {"cmd", {{"t", "exec"}, {"command", "dir"}, {"shell", "cmd"}}, "shell cmd isn't available on this computer",
       "dir", std::nullopt},
      // Nothing but white space.
      {"blank command", {{"t", "exec"}, {"command", " \t "}}, "the command is empty or too long", " \t ",
       std::nullopt},
      // One byte above the longest command.
      {"too long", {{"t", "exec"}, {"command", long_command}}, "the command is empty or too long",
       std::string(500, 'x') + "…", std::nullopt},
      // A folder nobody allowed.
      {"outside", {{"t", "exec"}, {"command", "ls"}, {"cwd", outside}},
       "commands only run inside the folders you allowed in Vantrel Marn", "ls", outside},
      // A file is no working folder.
      {"a file", {{"t", "exec"}, {"command", "ls"}, {"cwd", "file.txt"}}, (work_ / "file.txt").string() + " isn't a folder",
       "ls", "file.txt"},
      // A missing folder whose ".." would climb out.
      {"climbing out", {{"t", "exec"}, {"command", "ls"}, {"cwd", "missing/../../x"}}, "missing/../../x: no such place",
       "ls", "missing/../../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.request);
    finish();
    EXPECT_TRUE(ended_);
    const auto replies = json_messages();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].at("t"), "refused");
    const std::string text = replies[0].at("message");
    if (c.refusal.empty()) {
      EXPECT_EQ(text.rfind("bad request: ", 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.refusal);
    }
    auto commands = command_activity();
    ASSERT_FALSE(commands.empty());
    const auto& last = commands.back();
    EXPECT_EQ(last.at("action"), "refused");
    EXPECT_EQ(last.at("detail"), text);
    EXPECT_EQ(last.at("command"), c.recorded_command);
    if (c.recorded_cwd) {
      EXPECT_EQ(last.at("cwd"), *c.recorded_cwd);
    } else {
      EXPECT_FALSE(last.contains("cwd"));
    }
    next_stream();
  }
}

TEST_F(ExecServiceTest, AcceptsACommandOfExactlyTheLongestLength) {
  allow(work_, AskMode::never);
  std::string command = "  true";
  command += std::string(8192 - command.size() - 2, ' ') + "  ";
  ASSERT_EQ(command.size(), 8192u);
  start(exec(command));
  finish();
  ASSERT_TRUE(message_of("exit"));
  EXPECT_EQ(message_of("exit")->at("code"), 0);
}

TEST_F(ExecServiceTest, ResetsTheStreamForAnythingButAnExecRequest) {
  Durations d;
  d.first_request = 200ms;
  open_core_with(d);
  allow(work_, AskMode::never);
  struct Case {
    const char* name;
    std::function<void(ExecServiceTest&)> first;
    std::optional<std::string> reset;
  };
  const Case cases[] = {
      {"another request", [](ExecServiceTest& t) { t.send(json{{"t", "screen"}}); }, "expected an exec request"},
      {"no t", [](ExecServiceTest& t) { t.send(json{{"command", "ls"}}); }, "expected an exec request"},
      {"a kill first", [](ExecServiceTest& t) { t.send(json{{"t", "kill"}}); }, "expected an exec request"},
      {"binary data", [](ExecServiceTest& t) { t.send_raw(1, "ls"); }, "expected an exec request"},
      {"not JSON", [](ExecServiceTest& t) { t.send_raw(0, "{nope"); }, "expected an exec request"},
      {"the box's end", [](ExecServiceTest& t) { t.end_input(); }, "expected an exec request"},
      {"nothing in time", [](ExecServiceTest&) {}, "expected an exec request"},
      // The table has reset the stream already: the service sends nothing more.
      {"stopped first", [](ExecServiceTest& t) { t.task().stop.request_stop(); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    c.first(*this);
    if (c.reset) {
      finish();
    } else {
      ASSERT_TRUE(testing::eventually([&] { return served_->is_set(); }));
      (void)read_until([] { return false; }, 200ms);
    }
    EXPECT_EQ(reset_, c.reset);
    EXPECT_FALSE(ended_);
    EXPECT_TRUE(json_messages().empty());
    next_stream();
  }
  EXPECT_TRUE(command_activity().empty()) << "nothing is logged for a stream without a request";
}

TEST_F(ExecServiceTest, ReportsACommandThatCantStart) {
  struct Case {
    const char* name;
    json request;
    std::string error;
    std::string recorded_command;
    bool needs_no_pwsh = false;
  };
  const Case cases[] = {
      {"no such program",
       {{"t", "exec"}, {"command", "marn-no-such-program"}, {"shell", "none"}, {"args", {"a"}}},
       "couldn't start it: marn-no-such-program: no such file or directory",
       "marn-no-such-program a"},
      // This computer has no PowerShell.
      {"pwsh", {{"t", "exec"}, {"command", "Get-Date"}, {"shell", "pwsh"}},
       "couldn't start it: pwsh: no such file or directory", "Get-Date", true},
  };
  const bool has_pwsh = std::system("command -v pwsh > /dev/null 2>&1") == 0;
  allow(work_, AskMode::never);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_no_pwsh && has_pwsh) continue;
    start(c.request);
    finish();
    auto error = message_of("error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->at("message"), c.error);
    EXPECT_FALSE(message_of("started"));
    EXPECT_TRUE(ended_);
    auto commands = command_activity();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().at("action"), "failed");
    EXPECT_EQ(commands.back().at("command"), c.recorded_command);
    EXPECT_EQ(commands.back().at("detail"), c.error);
    EXPECT_EQ(commands.back().at("cwd"), work_.string());
    next_stream();
  }
  EXPECT_TRUE(services().oversight.running_views().empty());
}

TEST_F(ExecServiceTest, RunsAProgramWithoutAShell) {
  allow(work_, AskMode::never);
  start(json{{"t", "exec"}, {"command", "printf"}, {"shell", "none"}, {"args", {"%s|", "a b", "$HOME", ";"}}});
  finish();
  EXPECT_EQ(output(2), "a b|$HOME|;|");
  EXPECT_EQ(message_of("started")->at("shell"), "none");
}

// ---- Questions.

TEST_F(ExecServiceTest, AsksAboutUnapprovedProgramsAndRemembersAYesInModeOnce) {
  allow(work_, AskMode::once);
  services().oversight.set_can_ask(true);
  start(exec("ls -a && id -u || true"));
  ASSERT_TRUE(read_until([&] { return message_of("waiting").has_value(); }));
  EXPECT_EQ(message_of("waiting")->dump(),
            R"({"message":"waiting for the person at the computer to allow it","t":"waiting"})");
  std::vector<PendingApproval> asked;
  (void)testing::eventually([&] { return !(asked = services().oversight.approval_views()).empty(); }, 5s);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].kind, "run");
  EXPECT_EQ(asked[0].title, "Yeb wants to run ls, id in work");
  EXPECT_EQ(asked[0].detail, "ls -a && id -u || true");
  EXPECT_EQ(asked[0].by, "yeb");
  EXPECT_EQ(asked[0].folder, work_.string());
  EXPECT_EQ(asked[0].note, "If you allow it, Yeb won't ask again for ls, id in work.");
  EXPECT_TRUE(services().oversight.answer_approval(asked[0].id, true));
  finish();
  ASSERT_TRUE(message_of("exit"));

  const std::vector<std::string> remembered{"ls", "id"};
  EXPECT_EQ(services().settings_snapshot().folders.at(0).approved_programs, remembered);
  auto saved = load_zoza_file(data_);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->settings.folders.at(0).approved_programs, remembered);
  bool approval_logged = false;
  for (const auto& a : activity()) {
    if (a.value("kind", "") != "approval") continue;
    approval_logged = true;
    EXPECT_EQ(a.at("what"), "run ls, id in " + work_.string());
    EXPECT_EQ(a.at("allowed"), true);
  }
  EXPECT_TRUE(approval_logged);

  // The same programs again: no question.
  next_stream();
  start(exec("id -u; ls"));
  finish();
  EXPECT_FALSE(message_of("waiting"));
  EXPECT_EQ(message_of("exit")->at("code"), 0);
}

TEST_F(ExecServiceTest, RefusesWhenThePersonSaysNoOrCantBeAsked) {
  struct Case {
    const char* name;
    AskMode ask;
    const char* command;
    bool can_ask;
    bool waiting;
    const char* title;
  };
  const Case cases[] = {
      // A folder in mode every asks even about a command that lists no program.
      {"mode every, no window", AskMode::every, "echo hi", false, false, ""},
      {"mode every, the person says no", AskMode::every, "echo hi", true, true, "Yeb wants to run (this command) in work"},
      // A line the analysis can't list asks as a whole, even in mode once.
      {"substitution in mode once", AskMode::once, "echo $(id)", true, true,
       "Yeb wants to run this command line in work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = services().change_settings([&](Settings& s) {
      s.folders = {AllowedFolder{work_.string(), c.ask, {}, false}};
    });
    ASSERT_TRUE(changed.saved) << changed.saved.error().full();
    services().oversight.set_can_ask(c.can_ask);
    start(exec(c.command));
    if (c.can_ask) {
      std::vector<PendingApproval> asked;
      (void)testing::eventually([&] { return !(asked = services().oversight.approval_views()).empty(); }, 5s);
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].title, c.title);
      EXPECT_TRUE(services().oversight.answer_approval(asked[0].id, false));
    }
    finish();
    EXPECT_EQ(message_of("waiting").has_value(), c.waiting);
    auto refused = message_of("refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at("message"), "not allowed on the computer (the person said no, or didn't answer)");
    EXPECT_FALSE(message_of("started"));
    auto commands = command_activity();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().at("action"), "refused");
    EXPECT_EQ(commands.back().at("cwd"), work_.string());
    next_stream();
  }
}

// A yes is for the folder that was asked about: a working folder swapped for a link to
// somewhere else while the question was open is refused, and nothing runs there.
TEST_F(ExecServiceTest, AWorkingFolderThatMovedDuringTheQuestionIsRefused) {
  const fs::path outside = temp_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(work_ / "sub");
  allow(work_, AskMode::every);
  services().oversight.set_can_ask(true);
  json request = exec("touch ran");
  request["cwd"] = "sub";
  start(request);
  std::vector<PendingApproval> asked;
  (void)testing::eventually([&] { return !(asked = services().oversight.approval_views()).empty(); }, 5s);
  ASSERT_EQ(asked.size(), 1u);
  fs::remove(work_ / "sub");
  fs::create_directory_symlink(outside, work_ / "sub");
  EXPECT_TRUE(services().oversight.answer_approval(asked[0].id, true));
  finish();
  auto refused = message_of("refused");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("message"), "commands only run inside the folders you allowed in Vantrel Marn");
  EXPECT_FALSE(message_of("started"));
  EXPECT_FALSE(fs::exists(outside / "ran"));
}

TEST_F(ExecServiceTest, AStopWhileAskingCountsAsNoAndTakesTheQuestionAway) {
  allow(work_, AskMode::every);
  services().oversight.set_can_ask(true);
  start(exec("ls"));
  (void)testing::eventually([&] { return !services().oversight.approval_views().empty(); }, 5s);
  ASSERT_EQ(services().oversight.approval_views().size(), 1u);
  task().stop.request_stop();
  ASSERT_TRUE(testing::eventually([&] { return served_->is_set(); }));
  EXPECT_TRUE(services().oversight.approval_views().empty());
  auto commands = command_activity();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().at("action"), "refused");
}

}  // namespace
}  // namespace marn
