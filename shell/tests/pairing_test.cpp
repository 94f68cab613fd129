// Linking and unlinking from the settings window, against the devbox's control plane and box.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/app/pairing.hpp"
#include "core/app/zoza_control.hpp"
#include "shell/commands.hpp"
#include "shell/pairing_commands.hpp"
#include "shell/tests/app_fixture.hpp"
#include "shell/zoza_env.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::devbox;
using testing::eventually;
using testing::stays_for;
using testing::json;

constexpr auto kSecond = 20ms;  // the pairing second of these tests

class PairingCommands : public testing::AppFixture {
 protected:
  PairingCommands() : AppFixture(testing::with_pairing_second(kSecond)) { use_devbox_control_plane(); }

  json start() {
    auto got = run(command_start_pairing(app, state_ptr()));
    EXPECT_TRUE(got.ok()) << got.error().full();
    return got.ok() ? json(*got) : json();
  }
  std::string start_error() {
    auto got = run(command_start_pairing(app, state_ptr()));
    return got.ok() ? "resolved " + got->dump() : got.error().full();
  }
  // The one event that ends the attempt: "paired", or "pair-error: {text}".
  std::string outcome(std::chrono::milliseconds limit = 20s) {
    EXPECT_TRUE(eventually([&] { return !desktop.emitted("paired").empty() || !desktop.emitted("pair-error").empty(); },
                           limit));
    if (!desktop.emitted("paired").empty()) return "paired";
    auto errors = events("pair-error");
    return errors.empty() ? "none" : "pair-error: " + errors.front();
  }
  std::vector<double> poll_times() {
    std::vector<double> at;
    for (const auto& r : requests_to("/api/zoza/pair/poll")) at.push_back(r["at"].get<double>());
    return at;
  }
};

TEST_F(PairingCommands, ApprovedCodeLinksStartsTheZozaAndStartsAtLogin) {
  control("config", {{"interval", 0}});
  // What a fresh link resets, and what it keeps.
  auto folder = h.dir() / "project";
  std::filesystem::create_directories(folder);
  (void)h.services().change_settings([&](Settings& s) {
    s.tiers = Tiers{.home_internet = false, .browser = true, .commands = true, .screen = true};
    s.paused_until = 99999999999999ull;
    s.allowed_ports = {8080};
    AllowedFolder allowed;
    allowed.path = folder.string();
    s.folders.push_back(allowed);
  });
  const int connections_before = testing::connection_count();

  auto answer = start();
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer.size(), 3u) << answer.dump();  // no device code, no interval
  EXPECT_TRUE(answer["userCode"].is_string());
  EXPECT_EQ(answer["verificationUri"], devbox().http_url() + "/zoza/link");
  EXPECT_EQ(answer["expiresIn"], 900);
  EXPECT_TRUE(desktop.emitted().empty()) << "the start neither refreshes nor tells";

  auto approved = control("approve", {{"userCode", answer["userCode"]}, {"boxName", "Kitchen box"}});
  EXPECT_EQ(outcome(), "paired");

  EXPECT_EQ(h.credentials().value(), approved["credential"].get<std::string>());
  auto pairing = current_pairing(h.core());
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->device_id, approved["deviceId"]);
  EXPECT_EQ(pairing->box_name, "Kitchen box");
  EXPECT_EQ(pairing->endpoint, devbox().ws_endpoint());
  EXPECT_EQ(pairing->api_base, devbox().http_url());
  EXPECT_EQ(pairing->device_name, "Test computer");

  // zoza.json holds the pairing and the settings of a fresh link.
  std::ifstream in(h.dir() / "zoza.json");
  const json file = json::parse(in);
  EXPECT_EQ(file["pairing"]["boxName"], "Kitchen box");
  EXPECT_EQ(file["pairing"]["apiBase"], devbox().http_url());
  EXPECT_EQ(file["settings"]["tiers"], (json{{"homeInternet", true}, {"browser", false}, {"commands", false}, {"screen", false}}));
  EXPECT_TRUE(file["settings"]["pausedUntil"].is_null());
  EXPECT_EQ(file["settings"]["allowedPorts"], json::array({8080}));
  EXPECT_EQ(file["settings"]["folders"].size(), 1u);

  const auto polls = poll_times();
  ASSERT_FALSE(polls.empty());
  const auto starts = requests_to("/api/zoza/pair");
  ASSERT_EQ(starts.size(), 1u);
  // Interval 0 counts as five seconds: the first poll is never made at once.
  EXPECT_GE(polls.front() - starts.front()["at"].get<double>(), 5 * 0.020 - 0.002);
  EXPECT_EQ(json::parse(starts.front()["body"].get<std::string>()),
            (json{{"name", "Test computer"}, {"os", "linux"}, {"appVersion", kAppVersion}}));

  // The zoza runs: the box hears hello from the new device.
  auto hello = testing::wait_hello(connections_before + 1);
  EXPECT_EQ(hello["headers"]["x-vantrel-marn-device"], approved["deviceId"]) << hello.dump();

  EXPECT_EQ(desktop.autostart_calls(), 1);
  EXPECT_FALSE(desktop.emitted("changed").empty());
  auto activity = h.activity();
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.front()["kind"], "paired");
  run(stop_zoza(h.core(), ZozaCommand::stop));
}

TEST_F(PairingCommands, EachSlowDownAddsFiveSecondsForGood) {
  control("config", {{"interval", 5}});
  control("fault", {{"kind", "status"}, {"status", 429}, {"count", 3}, {"path", "/api/zoza/pair/poll"}});
  auto answer = start();
  ASSERT_TRUE(eventually([&] { return poll_times().size() >= 5; }, 20s));
  const auto at = poll_times();
  const double unit = 0.020;
  // 5, then 10, 15 and 20 after the three 429s, and 20 again.
  const double expected[] = {10, 15, 20, 20};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const double gap = (at[i + 1] - at[i]) / unit;
    EXPECT_GE(gap, expected[i] - 0.1);
    EXPECT_LT(gap, expected[i] + 4);
  }
  control("deny", {{"userCode", answer["userCode"]}});
  EXPECT_EQ(outcome(), "pair-error: the code was declined on app.vantrel.com");
}

TEST_F(PairingCommands, CodeShorterThanTheIntervalExpiresUnpolled) {
  control("config", {{"interval", 5}, {"expiresIn", 2}});
  (void)start();
  EXPECT_EQ(outcome(), "pair-error: the code expired before it was approved");
  EXPECT_TRUE(poll_times().empty());
  EXPECT_EQ(desktop.emitted("changed").size(), 1u);
  EXPECT_FALSE(current_pairing(h.core()));
}

TEST_F(PairingCommands, ExpiredOnTheControlPlaneEndsTheAttempt) {
  control("config", {{"interval", 0}});
  auto answer = start();
  control("expire", {{"userCode", answer["userCode"]}});
  EXPECT_EQ(outcome(), "pair-error: the code expired before it was approved");
}

TEST_F(PairingCommands, FailedPollsAreIgnoredUntilTheCodeIsApproved) {
  control("config", {{"interval", 0}});
  const std::string poll = "/api/zoza/pair/poll";
  control("fault", {{"kind", "unreadable"}, {"status", 502}, {"path", poll}});
  control("fault", {{"kind", "error"}, {"status", 500}, {"path", poll}});
  control("fault", {{"kind", "answer"}, {"path", poll}, {"body", {{"data", {{"status", "sideways"}}}, {"error", nullptr}}}});
  control("fault", {{"kind", "answer"}, {"path", poll},
                    {"body", {{"data", {{"status", "linked"}, {"credential", "c"}, {"deviceId", "d"},
                                        {"endpoint", "ws://box.example.com/zoza"}, {"boxName", "b"}}},
                              {"error", nullptr}}}});
  control("fault", {{"kind", "status"}, {"status", 503}, {"path", poll}});
  auto answer = start();
  ASSERT_TRUE(eventually([&] { return poll_times().size() >= 6; }, 20s));
  EXPECT_TRUE(desktop.emitted().empty());
  control("approve", {{"userCode", answer["userCode"]}});
  EXPECT_EQ(outcome(), "paired");
  EXPECT_NE(h.credentials().value(), "c");
  run(stop_zoza(h.core(), ZozaCommand::stop));
}

TEST_F(PairingCommands, StartAnswersAreReadByTheirEnvelope) {
  const std::string pair = "/api/zoza/pair";
  const json code = {{"deviceCode", "dc"}, {"userCode", "ABCD-EFGH"}, {"verificationUri", "https://x/link"},
                     {"interval", 5}, {"expiresIn", 600}};
  struct Case {
    const char* name;
    json fault;
    std::string expected;
  };
  const Case cases[] = {
      {"200 with neither", {{"kind", "answer"}, {"body", {{"data", nullptr}, {"error", nullptr}}}},
       "app.vantrel.com answered 200 OK"},
      {"400 with both", {{"kind", "error"}, {"status", 400}, {"data", code}, {"code", "too_many"}, {"message", "Slow down"}},
       "Slow down (too_many)"},
      {"201 with data", {{"kind", "answer"}, {"status", 201}, {"body", {{"data", code}, {"error", nullptr}}}},
       R"(resolved {"userCode":"ABCD-EFGH","verificationUri":"https://x/link","expiresIn":600})"},
      {"a proxy's page", {{"kind", "unreadable"}, {"status", 502}},
       "Couldn't reach Vantrel: 127.0.0.1 didn't answer like Vantrel does (HTTP 502)."
       "                      Try again in a minute; if it keeps happening, this computer may be"
       "                      pointed at the wrong address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    fault["path"] = pair;
    control("fault", fault);
    EXPECT_EQ(start_error(), c.expected);
  }
}

TEST_F(PairingCommands, BaseWithAPathPostsAtTheRootAndIsStoredWithoutItsSlash) {
  use_devbox_control_plane("/path/");
  control("config", {{"interval", 0}});
  auto answer = start();
  EXPECT_EQ(requests_to("/api/zoza/pair").size(), 1u);
  control("approve", {{"userCode", answer["userCode"]}});
  EXPECT_EQ(outcome(), "paired");
  EXPECT_FALSE(requests_to("/api/zoza/pair/poll").empty());
  EXPECT_EQ(current_pairing(h.core())->api_base, devbox().http_url() + "/path");
  run(stop_zoza(h.core(), ZozaCommand::stop));
}

TEST_F(PairingCommands, LinkedComputerIsRefusedAStart) {
  h.pair();
  EXPECT_EQ(start_error(), "this computer is already linked; unlink it first");
  EXPECT_TRUE(requests_to("/api/zoza/pair").empty());
}

// A newer code takes over: the older one's task ends without a word, even when it is approved.
TEST_F(PairingCommands, SecondStartCancelsTheFirstAttempt) {
  control("config", {{"interval", 0}});
  auto first = start();
  auto second = start();
  control("approve", {{"userCode", first["userCode"]}});
  EXPECT_TRUE(stays_for(20 * kSecond, [&] {
    return desktop.emitted().empty() && !current_pairing(h.core()) && !h.credentials().value();
  }));
  EXPECT_TRUE(desktop.emitted().empty());
  EXPECT_FALSE(current_pairing(h.core()));
  EXPECT_FALSE(h.credentials().value());
  control("approve", {{"userCode", second["userCode"]}});
  EXPECT_EQ(outcome(), "paired");
  EXPECT_TRUE(stays_for(10 * kSecond, [&] {
    return desktop.emitted("paired").size() == 1 && desktop.emitted("pair-error").empty();
  }));
  EXPECT_EQ(desktop.emitted("paired").size(), 1u);
  EXPECT_TRUE(desktop.emitted("pair-error").empty());
  run(stop_zoza(h.core(), ZozaCommand::stop));
}

TEST_F(PairingCommands, UnlinkWhilePollingKeepsAnOldApprovalFromLinking) {
  control("config", {{"interval", 0}});
  auto answer = start();
  auto unlinked = run(command_unlink(app, state_ptr()));
  EXPECT_TRUE(unlinked.ok()) << unlinked.error().full();
  control("approve", {{"userCode", answer["userCode"]}});
  EXPECT_TRUE(stays_for(20 * kSecond, [&] {
    return !current_pairing(h.core()) && !h.credentials().value() && desktop.emitted("paired").empty() &&
           desktop.emitted("pair-error").empty();
  }));
  EXPECT_FALSE(current_pairing(h.core()));
  EXPECT_FALSE(h.credentials().value());
  EXPECT_TRUE(desktop.emitted("paired").empty());
  EXPECT_TRUE(desktop.emitted("pair-error").empty());
}

TEST_F(PairingCommands, FailedSaveIsUndoneBeforeItsError) {
  control("config", {{"interval", 0}});
  (void)h.services().change_settings([](Settings& s) { s.tiers.commands = true; });
  std::filesystem::create_directories(h.dir() / "zoza.json.tmp");  // the save can't write its file
  auto answer = start();
  control("approve", {{"userCode", answer["userCode"]}});
  const std::string got = outcome();
  EXPECT_EQ(got.rfind("pair-error: ", 0), 0u) << got;
  EXPECT_FALSE(current_pairing(h.core()));
  EXPECT_FALSE(h.credentials().value());
  EXPECT_TRUE(h.services().settings_snapshot().tiers.commands) << "the settings are as before";
  EXPECT_EQ(desktop.autostart_calls(), 0);
  EXPECT_TRUE(h.activity().empty());
}

// ---- unlinking ----

class UnlinkCommand : public testing::AppFixture {
 protected:
  std::string unlink() {
    auto got = run(command_unlink(app, state_ptr()));
    return got.ok() ? "resolved" : got.error().full();
  }
  void expect_forgotten() {
    EXPECT_FALSE(current_pairing(h.core()));
    EXPECT_FALSE(h.credentials().value());
    auto activity = h.activity();
    ASSERT_FALSE(activity.empty());
    EXPECT_EQ(activity.back()["kind"], "unlinked");
    EXPECT_EQ(activity.back()["by"], "computer");
    EXPECT_TRUE(std::holds_alternative<zoza_state::Idle>(h.services().status.get().state));
    EXPECT_EQ(desktop.emitted("changed").size(), 1u);
    EXPECT_EQ(h.browser().closes(), 1);
  }
};

TEST_F(UnlinkCommand, TellsTheBoxAndTheStoredControlPlaneWithTheBearer) {
  // The control plane configured now is not the one the computer was linked through.
  ::setenv("VANTREL_MARN_API", "http://127.0.0.1:1", 1);
  h.pair();
  const int connections_before = testing::connection_count();
  ASSERT_TRUE(start_zoza(h.core_ptr(), shell_zoza_env(app)).ok());
  const int conn = connections_before + 1;
  (void)testing::wait_hello(conn);

  EXPECT_EQ(unlink(), "resolved");
  auto record = testing::box("connection", {{"conn", conn}});
  bool told_box = false;
  for (const auto& c : record["controls"]) told_box = told_box || c.value("json", json())["t"] == "unlink";
  EXPECT_TRUE(told_box) << record["controls"].dump();
  auto sent = requests_to("/api/zoza/device/unlink");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], std::string("Bearer ") + testing::kCredential);
  EXPECT_EQ(sent[0]["body"], "");
  expect_forgotten();
}

TEST_F(UnlinkCommand, ControlPlaneAnswersDecideTheText) {
  const std::string prefix = "unlinked here, but app.vantrel.com couldn't be told; remove it on app.vantrel.com too: ";
  struct Case {
    const char* name;
    json fault;  // none: the devbox answers itself
    std::string api_base;
    std::string expected;
  };
  const Case cases[] = {
      {"unknown credential (401)", nullptr, "", "resolved"},
      {"a server error", {{"kind", "status"}, {"status", 500}}, "", prefix + "app.vantrel.com answered 500 Internal Server Error"},
      {"nobody listening", nullptr, "http://127.0.0.1:1",
       prefix + "Couldn't reach Vantrel (127.0.0.1). Check this computer's internet connection and try again."},
      {"a plain http control plane elsewhere", nullptr, "http://cp.example.com", prefix + "http://cp.example.com: app.vantrel.com must be reached over https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.pair();
    ASSERT_TRUE(h.credentials().store("not-known-there").ok());
    if (!c.api_base.empty()) {
      ASSERT_TRUE(h.core().change_file([&](ZozaFile& f) { f.pairing->api_base = c.api_base; }).ok());
    }
    if (!c.fault.is_null()) {
      json fault = c.fault;
      fault["path"] = "/api/zoza/device/unlink";
      control("fault", fault);
    }
    desktop.clear_emitted();
    EXPECT_EQ(unlink(), c.expected);
    EXPECT_FALSE(current_pairing(h.core()));
    EXPECT_FALSE(h.credentials().value());
    EXPECT_EQ(desktop.emitted("changed").size(), 1u);
  }
}

TEST_F(UnlinkCommand, NotLinkedSkipsTheControlPlaneAndStillForgets) {
  EXPECT_EQ(unlink(), "resolved");
  EXPECT_TRUE(requests_to("/api/zoza/device/unlink").empty());
  expect_forgotten();
}

TEST_F(UnlinkCommand, StoreThatFailsKeepsThePairingUntilALaterUnlink) {
  h.pair();
  h.credentials().fail_with("the Secret Service isn't running");
  EXPECT_EQ(unlink(), "the Secret Service isn't running");
  EXPECT_TRUE(requests_to("/api/zoza/device/unlink").empty()) << "no credential, no request";
  EXPECT_TRUE(current_pairing(h.core()));
  EXPECT_EQ(desktop.emitted("changed").size(), 1u);
  h.credentials().fail_with(std::nullopt);
  EXPECT_EQ(unlink(), "resolved");
  EXPECT_FALSE(current_pairing(h.core()));
}

}  // namespace
}  // namespace marn
