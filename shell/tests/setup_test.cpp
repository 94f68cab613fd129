#include "shell/setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/app/core.hpp"
#include "core/app/fake_credential_store.hpp"
#include "core/app/main_thread_dispatcher.hpp"
#include "core/base/async/runtime.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "shell/context/app_config.hpp"
#include "shell/tests/fake_desktop.hpp"
#include "shell/update_state.hpp"
#include "testing/eventually.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

using testing::ScopedEnv;


Pairing a_pairing() {
  Pairing p;
  p.device_id = "dev-1";
  p.box_name = "Yeb's box";
  p.endpoint = "wss://127.0.0.1:9/zoza";
  p.api_base = "https://127.0.0.1:9";
  return p;
}

// An app on the fake desktop, its data folder in a temporary XDG_DATA_HOME, and no Secret
// Service to answer (a bus address where nothing listens) nor X display.
class Setup : public ::testing::Test {
 protected:
  Setup() {
    WindowSettings main;
    EXPECT_TRUE(desktop_.create_window(main));
  }
  // The tasks setup spawned hold the app: they end before it goes.
  ~Setup() override {
    runtime_.shutdown(deadline(5s));
    install_main_thread_dispatcher(nullptr);
  }

  std::filesystem::path data_dir() const { return home_.path() / std::string(kAppIdentifier); }

  // Opens a core in the data folder beforehand, as an earlier run of the app did.
  void seed(const std::function<void(ZozaFile&)>& change) {
    std::filesystem::create_directories(data_dir());
    auto core = open_core(data_dir(), std::make_shared<FakeCredentialStore>(), "earlier",
                          CorePlatform{nullptr, std::make_shared<FakeBrowserManager>(data_dir())});
    ASSERT_TRUE(core) << core.error().full();
    ASSERT_TRUE((*core)->change_file(change));
  }

  TempDir home_;
  ScopedEnv xdg_{"XDG_DATA_HOME", home_.path().string()};
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  ScopedEnv display_{"DISPLAY", std::nullopt};
  FakeShellDesktop desktop_;
  Runtime runtime_{2};
  App app_{desktop_, runtime_};
};

TEST_F(Setup, FirstStartNotLinked) {
  ASSERT_TRUE(setup(app_));
  auto state = app_.try_app_state();
  ASSERT_TRUE(state);
  const auto& core = *state->core;
  EXPECT_EQ(core.data_dir, data_dir());
  EXPECT_FALSE(core.device_name.empty());
  EXPECT_TRUE(core.services->oversight.can_ask());
  EXPECT_FALSE(desktop_.window("main")->hidden) << "not linked: the window shows the pairing view";

  // The core's main-thread jobs go through the desktop's queue.
  EXPECT_TRUE(dispatcher_installed());
  desktop_.set_inline_posts(false);
  int ran = 0;
  std::thread([&] { EXPECT_TRUE(main_thread_dispatcher()->dispatch([&] { ++ran; })); }).join();
  EXPECT_EQ(ran, 0);
  EXPECT_GE(desktop_.run_posted(), 1);  // the watchers' refreshes post the tray too
  EXPECT_EQ(ran, 1);
  desktop_.close_loop();
  EXPECT_FALSE(main_thread_dispatcher()->dispatch([&] { ++ran; }));

  // Screen control knows where the app's windows are.
  auto own = core.services->screen->own_windows();
  ASSERT_TRUE(own);
  WindowFacts facts;
  facts.visible = true;
  facts.x = 200;
  facts.y = 100;
  facts.width = 800;
  facts.height = 1360;
  facts.scale = 2;
  facts.focused = true;
  desktop_.set_window_facts("main", facts);
  EXPECT_EQ(own->own_window_rects(), (std::vector<DesktopRect>{{100, 50, 400, 680}}));
  EXPECT_TRUE(own->app_has_focus());

  // The credential lives only in the Secret Service; with none answering, reading it fails
  // (and so does the zoza's start) instead of falling back to memory.
  auto credential = core.credentials->load();
  EXPECT_FALSE(credential);
}

TEST_F(Setup, LinkedTheWindowStaysHidden) {
  seed([](ZozaFile& f) { f.pairing = a_pairing(); });
  ASSERT_TRUE(setup(app_));
  EXPECT_TRUE(desktop_.window("main")->hidden);
  EXPECT_EQ(current_pairing(*app_.try_app_state()->core), a_pairing());
}

TEST_F(Setup, AStateRegisteredBeforeStays) {
  auto first = open_core(home_.path(), std::make_shared<FakeCredentialStore>(), "first",
                         CorePlatform{nullptr, std::make_shared<FakeBrowserManager>(home_.path())});
  ASSERT_TRUE(first);
  ASSERT_TRUE(app_.register_state(AppState{*first, nullptr}));
  ASSERT_TRUE(setup(app_));
  EXPECT_EQ(app_.try_app_state()->core, *first);
  EXPECT_TRUE((*first)->services->screen->own_windows()) << "later steps act on the state that stays";
}

TEST_F(Setup, TheStateStepsStartTheWatchersAndTheTicker) {
  ASSERT_TRUE(setup(app_));
  auto state = app_.try_app_state();
  ASSERT_TRUE(state->updates);
  EXPECT_EQ(state->updates->status(), UpdateStatus{});
  // The ticker's first tick is at once.
  ASSERT_TRUE(testing::eventually([&] { return !desktop_.emitted("changed").empty(); }));
  // The approvals watcher runs: a question brings the window up on the home view.
  ASSERT_TRUE(desktop_.hide_window("main"));
  state->core->services->oversight.post_approval(PendingApproval{"run", "Run make?", "", "yeb", {}, {}, 0, 0}, 1);
  ASSERT_TRUE(testing::eventually([&] { return !desktop_.emitted("show-view").empty(); }));
  EXPECT_EQ(desktop_.window("main")->keep_above, true);
  EXPECT_TRUE(desktop_.window("main")->shown);
}

TEST_F(Setup, AFailedStepEndsStartUp) {
  {
    // Nowhere to keep the data folder.
    ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    auto failed = setup(app_);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().full().empty());
    EXPECT_FALSE(app_.try_app_state());
  }
  std::filesystem::create_directories(data_dir());
  write_file(data_dir() / "zoza.json", "{not json");
  auto failed = setup(app_);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().full().find("zoza.json"), std::string::npos) << failed.error().full();
  EXPECT_FALSE(app_.try_app_state());
}

class WindUp : public Setup {
 protected:
  std::shared_ptr<Core> open() {
    auto core = open_core(home_.path(), std::make_shared<FakeCredentialStore>(), "test",
                          CorePlatform{nullptr, std::make_shared<FakeBrowserManager>(home_.path())});
    EXPECT_TRUE(core);
    EXPECT_TRUE(app_.register_state(AppState{*core, nullptr}));
    return *core;
  }
};

TEST_F(WindUp, BeforeSetupDoesNothing) { wind_up(app_); }

TEST_F(WindUp, StopsCommandsAnswersQuestionsEndsTheSessionAndWaitsForTheGroups) {
  auto core = open();
  auto& oversight = core->services->oversight;
  PendingApproval question;
  question.kind = "run";
  question.title = "Run make?";
  question.by = "yeb";
  auto [id, answer] = oversight.post_approval(question, 1);
  auto running = oversight.register_command(RunningCommand{"sleep 1000", "/w", "yeb", 0, 0});
  core->services->screen->with_state([](ScreenState& s) { s.session = ScreenSession{"yeb", 1, 1}; });

  // The command's task: told to stop, it kills its group a moment later and leaves the list.
  std::thread task([&oversight, running = running] {
    EXPECT_TRUE(testing::eventually([&] { return running.stop.stopped(); }, 20s, 1ms));
    testing::take_time(100ms);
    oversight.unregister_command(running.id);
  });
  wind_up(app_);
  EXPECT_TRUE(oversight.running_views().empty()) << "the wind-up waits for the group to go";
  task.join();

  EXPECT_EQ(answer.try_recv().value_or(true), false) << "the waiting question is answered no";
  EXPECT_TRUE(oversight.approval_views().empty());
  const auto screen = core->services->screen->with_state([](const ScreenState& s) { return s; });
  EXPECT_FALSE(screen.session);
  EXPECT_EQ(screen.end_reason, "Vantrel Marn quit");
}

TEST_F(WindUp, GivesUpOnAGroupThatStaysAfterTwoSeconds) {
  auto core = open();
  auto running = core->services->oversight.register_command(RunningCommand{"stuck", "/w", "yeb", 0, 0});
  const auto start = std::chrono::steady_clock::now();
  wind_up(app_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(running.stop.stopped());
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 10s) << "the wind-up has a limit";
}

}  // namespace
}  // namespace marn
