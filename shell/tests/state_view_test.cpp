#include "shell/state_view.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "shell/status_line.hpp"
#include "shell/tests/shell_fixture.hpp"

namespace marn {
namespace {

using testing::allowed;
using testing::kFixedNow;
using testing::ShellFixture;
using testing::test_pairing;

StateView snapshot(ShellFixture& f) { return state_snapshot(*f.core, *f.updates); }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Every key, in order; the absent ones written as null rather than left out.
constexpr const char* kGolden = R"({
  "paired": true,
  "boxName": "",
  "deviceName": "test-computer",
  "state": "stopped",
  "detail": null,
  "homeInternet": true,
  "browser": false,
  "browserInUse": false,
  "browserName": null,
  "commands": true,
  "folders": [
    {
      "path": "{project}",
      "ask": "every",
      "approved": [
        "git"
      ],
      "missing": false
    },
    {
      "path": "{removed}",
      "ask": "never",
      "approved": [],
      "missing": true
    }
  ],
  "running": [
    {
      "id": 1,
      "command": "npm test",
      "cwd": "{project}",
      "by": "yeb",
      "startedMs": 900
    },
    {
      "id": 2,
      "command": "make",
      "cwd": "{project}",
      "by": "session:abc",
      "startedMs": 800
    }
  ],
  "approvals": [
    {
      "id": 1,
      "kind": "run",
      "title": "Run make?",
      "detail": "make all",
      "by": "yeb",
      "folder": "{project}",
      "note": null,
      "askedAtMs": 1699999999995
    }
  ],
  "shell": "sh",
  "pausedUntil": null,
  "activeStreams": 0,
  "appVersion": "0.4.1",
  "controlPlane": "https://app.vantrel.com",
  "update": {
    "phase": "idle",
    "version": null,
    "error": null
  },
  "screen": {
    "on": false,
    "unsupported": null,
    "available": true,
    "reason": null,
    "ask": true,
    "session": null,
    "pausedByPerson": false,
    "handedOver": null,
    "waiting": false,
    "autoHandBackSecs": null,
    "permissions": {
      "applies": true,
      "screenRecording": true,
      "accessibility": true,
      "resetByUpdate": false,
      "grantedOn": null
    },
    "stopHint": "Stop any time with the Stop button, the menu bar, or Ctrl+Alt+Shift+S.",
    "os": "linux"
  }
})";

TEST(StateView, GoldenJsonKeepsKeyOrderAndWritesAbsentValuesAsNull) {
  testing::TempDir folders;
  const auto project = (folders.path() / "project").string();
  const auto removed = (folders.path() / "removed").string();
  std::filesystem::create_directories(project);
  std::filesystem::create_directories(removed);
  ZozaFile file;
  file.pairing = test_pairing("");
  file.settings.tiers.commands = true;
  file.settings.paused_until = kFixedNow - 1;  // ran out a moment ago
  file.settings.folders = {allowed(project, AskMode::every, {"git"}), allowed(removed, AskMode::never)};
  ShellFixture f(file);
  f.fix_clock();
  std::filesystem::remove(removed);  // gone since it was allowed: still listed, and missing
  auto& oversight = f.services().oversight;
  // The second started earlier: the list still goes by id.
  oversight.register_command(RunningCommand{"npm test", project, "yeb", 0, 900});
  oversight.register_command(RunningCommand{"make", project, "session:abc", 0, 800});
  oversight.post_approval(PendingApproval{"run", "Run make?", "make all", "yeb", project, std::nullopt, 0, 0},
                          kFixedNow - 5);

  auto view = snapshot(f);
  auto expected = replace_all(replace_all(kGolden, "{project}", project), "{removed}", removed);
  EXPECT_EQ(serialize_state_view(view).dump(2), expected);
  EXPECT_EQ(status_line(view), "Yeb is asking you something");  // the expired pause isn't "Paused"
}

TEST(StateView, StatusWordFollowsTheZozaStateAndPairing) {
  struct Case {
    const char* name;
    bool paired;
    ZozaState state;
    const char* word;
    std::optional<std::string> detail;
    const char* line;
  };
  const Case cases[] = {
      {"never started, not linked", false, zoza_state::Idle{}, "unpaired", std::nullopt, "Not linked"},
      {"never started, linked", true, zoza_state::Idle{}, "stopped", std::nullopt, "Stopped"},
      {"connecting after a failure", true, zoza_state::Connecting{3, "connection refused"}, "connecting",
       "connection refused", "Connecting…"},
      {"connecting the first time", true, zoza_state::Connecting{1, std::nullopt}, "connecting", std::nullopt,
       "Connecting…"},
      {"connected", true, zoza_state::Connected{5, "the zoza's own name"}, "connected", std::nullopt,
       "Connected to Studio box"},
      {"revoked", true, zoza_state::Revoked{}, "revoked", std::nullopt, "Unlinked by your box"},
      {"stopped", true, zoza_state::Stopped{}, "stopped", std::nullopt, "Stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZozaFile file;
    if (c.paired) file.pairing = test_pairing();
    ShellFixture f(file);
    f.services().status.modify([&](ZozaStatus& s) { s.state = c.state; });
    auto view = snapshot(f);
    EXPECT_EQ(view.state, c.word);
    EXPECT_EQ(view.detail, c.detail);
    EXPECT_EQ(status_line(view), c.line);
    EXPECT_EQ(view.paired, c.paired);
    EXPECT_EQ(view.box_name, c.paired ? std::optional<std::string>("Studio box") : std::nullopt);
  }
}

TEST(StateView, DeviceNameAndControlPlaneComeFromThePairingWhenItHasThem) {
  {
    SCOPED_TRACE("not linked: the core's name and the stored control plane");
    ZozaFile file;
    file.control_plane = "https://staging.example";
    ShellFixture f(file);
    auto view = snapshot(f);
    EXPECT_EQ(view.device_name, "test-computer");
    EXPECT_EQ(view.control_plane, "https://staging.example");
    EXPECT_FALSE(view.paired);
    EXPECT_EQ(view.box_name, std::nullopt);
  }
  {
    SCOPED_TRACE("linked with a name and a base of its own");
    ZozaFile file;
    file.control_plane = "https://staging.example";
    file.pairing = test_pairing();
    file.pairing->device_name = "Desk";
    file.pairing->api_base = "https://linked.example";
    ShellFixture f(file);
    auto view = snapshot(f);
    EXPECT_EQ(view.device_name, "Desk");
    EXPECT_EQ(view.control_plane, "https://linked.example");
  }
  {
    SCOPED_TRACE("linked without a base: the configured one");
    ZozaFile file;
    file.pairing = test_pairing();
    file.pairing->api_base = "";
    ShellFixture f(file);
    EXPECT_EQ(snapshot(f).control_plane, "https://app.vantrel.com");
  }
}

TEST(StateView, LiveValuesOfTheCoreReachTheView) {
  ZozaFile file;
  file.pairing = test_pairing();
  file.settings.tiers.screen = true;
  file.settings.screen_ask = false;
  file.settings.screen_auto_hand_back_secs = 30;
  file.settings.paused_until = kFixedNow + 60'000;
  ShellFixture f(file);
  f.fix_clock();
  f.backend->set_unsupported("screen control needs an X11 session");
  f.browser->set_chrome(ChromeProgram{"/usr/bin/chromium", "Chromium"});
  f.services().status.modify([](ZozaStatus& s) {
    s.active_streams = 3;
    s.browser_streams = 1;
  });
  f.updates->set_status(UpdateStatus{"0.5.0", std::nullopt, UpdatePhase::ready});
  f.services().screen->with_state([](ScreenState& s) {
    s.session = ScreenSession{"yeb", 1, 1};
    s.person_has_control = true;
    s.hand_over_note = "check the form";
  });

  auto view = snapshot(f);
  EXPECT_EQ(view.paused_until, kFixedNow + 60'000);
  EXPECT_EQ(view.browser_name, "Chromium");
  EXPECT_TRUE(view.browser_in_use);
  EXPECT_EQ(view.active_streams, 3u);
  auto json = serialize_state_view(view);
  EXPECT_EQ(json["update"], nlohmann::ordered_json::parse(R"({"phase":"ready","version":"0.5.0","error":null})"));
  const auto& screen = json["screen"];
  EXPECT_EQ(screen["on"], true);
  EXPECT_EQ(screen["unsupported"], "screen control needs an X11 session");
  EXPECT_EQ(screen["available"], false);
  EXPECT_EQ(screen["ask"], false);
  EXPECT_EQ(screen["session"], "Yeb");
  EXPECT_EQ(screen["pausedByPerson"], true);
  EXPECT_EQ(screen["handedOver"], "check the form");
  EXPECT_EQ(screen["autoHandBackSecs"], 30);
  EXPECT_EQ(status_line(view), "Paused");
}

StateView connected_view() {
  StateView v;
  v.paired = true;
  v.state = "connected";
  v.box_name = "Studio box";
  return v;
}

TEST(StatusLine, FirstRuleThatAppliesWins) {
  struct Case {
    const char* name;
    std::function<void(StateView&)> set;
    const char* line;
  };
  auto yeb_session = [](StateView& v) { v.screen.session = "Yeb"; };
  const Case cases[] = {
      {"connected", [](StateView&) {}, "Connected to Studio box"},
      {"connected with streams open", [](StateView& v) { v.active_streams = 2; }, "Connected to Studio box · in use"},
      {"connected to a box with no name", [](StateView& v) { v.box_name.reset(); }, "Connected to "},
      {"no name, streams open",
       [](StateView& v) {
         v.box_name.reset();
         v.active_streams = 1;
       },
       "Connected to  · in use"},
      {"one command", [](StateView& v) { v.running.resize(1); }, "Yeb is running a command"},
      {"two commands while the browser is in use",
       [](StateView& v) {
         v.running.resize(2);
         v.browser_in_use = true;
       },
       "Yeb is running 2 commands"},
      {"the browser in use", [](StateView& v) { v.browser_in_use = true; }, "Yeb is using your browser"},
      {"a Yeb session", yeb_session, "Yeb is using your screen"},
      {"a Yeb session after take-over",
       [&](StateView& v) {
         yeb_session(v);
         v.screen.paused_by_person = true;
       },
       "You have control (took over from Yeb)"},
      {"taken over with a request waiting",
       [&](StateView& v) {
         yeb_session(v);
         v.screen.paused_by_person = true;
         v.screen.waiting = true;
       },
       "You have control; Yeb is waiting"},
      {"handed over",
       [&](StateView& v) {
         yeb_session(v);
         v.screen.paused_by_person = true;
         v.screen.handed_over = "sign in please";
       },
       "Yeb handed you control"},
      {"a question during a session",
       [&](StateView& v) {
         yeb_session(v);
         v.approvals.resize(1);
       },
       "Yeb is asking you something"},
      {"paused before everything",
       [](StateView& v) {
         v.paused_until = 1;
         v.approvals.resize(1);
       },
       "Paused"},
      {"a session while only connecting",
       [](StateView& v) {
         v.state = "connecting";
         v.screen.session = "A Vantrel session (x)";
       },
       "A Vantrel session (x) is using your screen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = connected_view();
    c.set(v);
    EXPECT_EQ(status_line(v), c.line);
  }
}

}  // namespace
}  // namespace marn
