// The tray's menus as a StatusNotifier host reads them off the bus, and clicks sent from there.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/app/settings_ops.hpp"
#include "platform/linux/tests/sni_session.hpp"
#include "shell/context/app_config.hpp"
#include "shell/context/icons.hpp"
#include "shell/tests/shell_fixture.hpp"
#include "shell/tests/tray_views.hpp"
#include "shell/tray.hpp"
#include "shell/tray_indicator.hpp"

namespace marn {
namespace {

using nlohmann::json;
using testing::linked_view;
using testing::ShellFixture;
using testing::SniSession;
using namespace std::chrono_literals;

// What the host read against the menu the shell built.
void expect_read(const json& read, const TrayMenu& menu, const std::string& title) {
  EXPECT_EQ(read["title"], title);
  ASSERT_TRUE(read.contains("entries")) << read.dump();
  const json& got = read["entries"];
  ASSERT_EQ(got.size(), menu.size()) << got.dump();
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i + 1) + " " + menu[i].id);
    if (menu[i].kind == TrayEntry::Kind::separator) {
      EXPECT_EQ(got[i]["type"], "separator");
      continue;
    }
    EXPECT_EQ(got[i]["label"], menu[i].text);
    EXPECT_EQ(got[i]["enabled"], menu[i].enabled);
    EXPECT_EQ(got[i]["toggle-type"], menu[i].kind == TrayEntry::Kind::check ? "checkmark" : "");
    if (menu[i].kind == TrayEntry::Kind::check) {
      EXPECT_EQ(got[i]["toggle-state"], menu[i].checked ? 1 : 0);
    }
  }
}

class TrayOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = &SniSession::get();
    ASSERT_TRUE(session_->start_host());
  }
  void TearDown() override { session_->stop_host(); }

  // Puts `view` up through the indicator as the desktop would, and reads it back.
  json show(AppIndicatorTray& tray, const StateView& view) {
    const TrayMenu menu = build_tray_menu(view);
    EXPECT_TRUE(tray.set(indicator_menu(menu), "Vantrel Marn: " + menu.front().text).ok());
    session_->pump_until([&] { return !session_->ask("items")["items"].empty(); });
    session_->pump_for(50ms);
    return session_->ask("read");
  }

  SniSession* session_ = nullptr;
};

TEST_F(TrayOnTheBus, EveryLayoutReachesTheHostAsBuilt) {
  struct Case {
    const char* name;
    std::function<void(StateView&)> change;
  };
  const std::string fifty(50, 'x');
  const Case cases[] = {
      {"not linked", [](StateView& v) { v = StateView{}; }},
      {"a session", [](StateView& v) { v.screen.session = "Yeb"; }},
      {"a session the person took over",
       [](StateView& v) {
         v.screen.session = "Yeb";
         v.screen.paused_by_person = true;
       }},
      {"linked, switches on",
       [](StateView& v) {
         v.home_internet = v.commands = v.screen.on = v.browser = true;
       }},
      {"Chrome missing, switch off", [](StateView& v) { v.browser_name.reset(); }},
      {"Chrome missing, switch on",
       [](StateView& v) {
         v.browser_name.reset();
         v.browser = true;
       }},
      {"a 50-character command", [&](StateView& v) { v.running = {RunningCommand{fifty, "/w", "box", 1, 0}}; }},
      {"a command with underscores", [](StateView& v) { v.running = {RunningCommand{"rm a_b__c", "/w", "box", 1, 0}}; }},
      {"checking", [](StateView& v) { v.update.phase = UpdatePhase::checking; }},
      {"up to date", [](StateView& v) { v.update.phase = UpdatePhase::up_to_date; }},
      {"downloading", [](StateView& v) { v.update = {"0.5.0", std::nullopt, UpdatePhase::downloading}; }},
      {"ready", [](StateView& v) { v.update = {"0.5.0", std::nullopt, UpdatePhase::ready}; }},
      {"ready, browser in use",
       [](StateView& v) {
         v.update = {"0.5.0", std::nullopt, UpdatePhase::ready};
         v.browser_in_use = true;
       }},
      {"error", [](StateView& v) { v.update = {std::nullopt, "offline", UpdatePhase::error}; }},
      {"not linked, ready",
       [](StateView& v) {
         v = StateView{};
         v.update = {"0.5.0", std::nullopt, UpdatePhase::ready};
       }},
  };
  // One item for the whole table: the menus replace each other as refreshes would.
  AppIndicatorTray tray(std::string(kAppIdentifier), tray_glyph_png());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateView v = linked_view();
    c.change(v);
    const TrayMenu menu = build_tray_menu(v);
    const json read = show(tray, v);
    EXPECT_EQ(read["id"], std::string(kAppIdentifier));
    expect_read(read, menu, "Vantrel Marn: " + menu.front().text);
  }
}

TEST_F(TrayOnTheBus, ClicksFromTheHostChangeTheSettings) {
  ShellFixture f;
  ASSERT_TRUE(f.core->change_file([](ZozaFile& file) { file.pairing = testing::test_pairing("Attic"); }).ok());
  ASSERT_TRUE(set_commands_tier(*f.core, true).ok());
  AppIndicatorTray tray("com.vantrel.marn.clicks", tray_glyph_png());
  tray.on_click([&](const std::string& id) { on_tray_menu_event(f.app, id); });

  struct Case {
    const char* name;
    std::size_t index;  // in the linked layout, from 0
    std::function<bool(const Settings&)> done;
  };
  const Case cases[] = {
      {"home internet off", 2, [](const Settings& s) { return !s.tiers.home_internet; }},
      {"pause", 10, [](const Settings& s) { return s.paused_until.has_value(); }},
      {"commands off", 6, [](const Settings& s) { return !s.tiers.commands; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The menu the tray shows now, as a refresh would have left it.
    show(tray, state_snapshot(*f.core, *f.updates));
    const std::string file_before = testing::read_file(f.data / "zoza.json");
    const std::string log_before = testing::read_file(f.data / "activity.jsonl");
    ASSERT_FALSE(session_->ask("click " + std::to_string(c.index)).contains("error"));
    ASSERT_TRUE(session_->pump_until([&] { return c.done(f.saved().settings); }));
    EXPECT_NE(testing::read_file(f.data / "zoza.json"), file_before);
    EXPECT_GT(testing::read_file(f.data / "activity.jsonl").size(), log_before.size());
  }
}

}  // namespace
}  // namespace marn
