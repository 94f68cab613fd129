// The program's tray as a StatusNotifier host reads it: vantrel-marn on a private bus and X
// server, its menu read and clicked from the host.

#include <gtest/gtest.h>

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/model/zoza_file_io.hpp"
#include "platform/linux/tests/sni_session.hpp"
#include "shell/context/app_config.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::SniSession;
using testing::TempDir;
using namespace std::chrono_literals;

// One run of vantrel-marn with its own home, data and runtime folders.
class Program {
 public:
  explicit Program(const TempDir& home) {
    char** env = g_get_environ();
    const auto set = [&](const char* name, const fs::path& value) { env = g_environ_setenv(env, name, value.c_str(), TRUE); };
    set("HOME", home.path());
    set("XDG_DATA_HOME", home / "data");
    set("XDG_CONFIG_HOME", home / "config");
    set("XDG_RUNTIME_DIR", home / "run");
    env = g_environ_setenv(env, "NO_AT_BRIDGE", "1", TRUE);
    env = g_environ_unsetenv(env, "VANTREL_MARN_API");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    char* argv[] = {const_cast<char*>(VANTREL_MARN_PROGRAM), nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, &err)) {
      ADD_FAILURE() << "can't start the program: " << err->message;
      g_error_free(err);
    }
    g_strfreev(env);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once the program ended within `limit`; -1 when it still runs.
  int exit_code(std::chrono::milliseconds limit) {
    int status = 0;
    if (!testing::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  GPid pid_ = -1;
};

class TrayOfTheApp : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = &SniSession::get();
    ASSERT_TRUE(session_->start_host());
  }
  void TearDown() override { session_->stop_host(); }

  // The item once it came, and its menu as the host reads it.
  json read_item() {
    EXPECT_TRUE(session_->pump_until([&] { return !session_->ask("items")["items"].empty(); }, 30s));
    session_->pump_for(300ms);
    return session_->ask("read");
  }
  static std::vector<std::string> labels(const json& read) {
    std::vector<std::string> out;
    for (const auto& e : read["entries"]) out.push_back(e["type"] == "separator" ? "---" : e["label"].get<std::string>());
    return out;
  }

  SniSession* session_ = nullptr;
  TempDir home_;
};

TEST_F(TrayOfTheApp, NotLinkedQuitEndsTheProgramWithZero) {
  Program app(home_);
  const json read = read_item();
  EXPECT_EQ(read["id"], std::string(kAppIdentifier));
  EXPECT_EQ(read["title"], "Vantrel Marn: Not linked");
  EXPECT_EQ(labels(read), (std::vector<std::string>{"Not linked", "---", "Zoza this computer…", "---",
                                                    "Check for updates", "Quit Vantrel Marn"}));
  ASSERT_FALSE(session_->ask("click 5").contains("error"));
  EXPECT_EQ(app.exit_code(20s), 0);
}

TEST_F(TrayOfTheApp, LinkedClicksChangeTheSettingsFile) {
  // Linked to a box on a port where nothing listens, so nothing leaves this computer.
  ZozaFile file;
  Pairing pairing;
  pairing.device_id = "dev-1";
  pairing.box_name = "Attic";
  pairing.endpoint = "ws://127.0.0.1:9/zoza";
  pairing.api_base = "http://127.0.0.1:9";
  pairing.paired_at_ms = 1;
  file.pairing = pairing;
  const fs::path data = home_ / "data" / std::string(kAppIdentifier);
  ASSERT_TRUE(save_zoza_file(data, file).ok());

  Program app(home_);
  json read = read_item();
  ASSERT_EQ(read["entries"].size(), 18u) << read.dump();
  EXPECT_EQ(read["entries"][2]["label"], "Home internet (Yeb's browser uses this connection)");
  EXPECT_EQ(read["entries"][2]["toggle-state"], 1);

  const std::string log_before = testing::read_file(data / "activity.jsonl");
  ASSERT_FALSE(session_->ask("click 2").contains("error"));
  ASSERT_TRUE(session_->pump_until(
      [&] {
        auto saved = load_zoza_file(data);
        return saved.ok() && !saved->settings.tiers.home_internet;
      },
      10s));
  // The change is recorded too (the log is written behind the change).
  EXPECT_TRUE(session_->pump_until(
      [&] { return testing::read_file(data / "activity.jsonl").size() > log_before.size(); }, 10s));
  // The refresh after the click shows the switch off.
  ASSERT_TRUE(session_->pump_until([&] { return session_->ask("read")["entries"][2]["toggle-state"] == 0; }, 10s));

  ASSERT_FALSE(session_->ask("click 17").contains("error"));
  EXPECT_EQ(app.exit_code(20s), 0);
}

}  // namespace
}  // namespace marn
