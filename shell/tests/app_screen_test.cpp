// vantrel-marn itself on a private X server with a window manager, a private session bus and
// keyring, linked to the devbox: a screen request from the box opens a session, the overlays
// come up over the display, and Ctrl+Alt+Shift+S stops it all.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/model/zoza_file_io.hpp"
#include "platform/linux/tests/xvfb_harness.hpp"
#include "shell/tests/x_clients.hpp"
#include "platform/linux/x11_hotkey.hpp"
#include "tools/devbox/devbox_process.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Xvfb;

constexpr char kCredential[] = "cred-overlay-1";
constexpr char kDeviceId[] = "dev-overlay-1";

using testing::Geometry;
using testing::geometry_of;
using testing::windows_named;

// Starts the app in a session bus of its own with an unlocked keyring that holds the
// credential. The app's pid, then the keyring's, land in {home}/pids.
Result<pid_t> start_app(Xvfb& x, const fs::path& home, const std::string& log) {
  const char* bin = std::getenv("MARN_BINARY_DIR");
  const std::string app = std::string(bin ? bin : ".") + "/vantrel-marn";
  const fs::path script = home / "session.sh";
  std::ofstream(script)
      << "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
         "printf %s \"$CRED\" | secret-tool store --label=marn service com.vantrel.marn account zoza-credential\n"
         "\"$APP\" &\n"
         "app=$!\n"
         "keyring=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
         "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}')\n"
         "printf '%s\\n%s\\n' \"$app\" \"$keyring\" > \"$HOME/pids\"\n"
         "wait $app\n"
         "kill $keyring\n";
  return x.spawn({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "WAYLAND_DISPLAY", "HOME=" + home.string(),
                  "XDG_DATA_HOME=" + (home / "data").string(), "XDG_RUNTIME_DIR=" + home.string(),
                  "CRED=" + std::string(kCredential), "APP=" + app, "ASAN_OPTIONS=detect_leaks=0",
                  "dbus-run-session", "--", "sh", script.string()},
                 log);
}

// The pids the session script wrote, app first.
std::vector<pid_t> session_pids(const fs::path& home) {
  std::vector<pid_t> pids;
  std::istringstream in(testing::read_file((home / "pids").string()).value_or(""));
  for (std::string line; std::getline(in, line);)
    if (std::atoi(line.c_str()) > 0) pids.push_back(std::atoi(line.c_str()));
  return pids;
}

// The app linked to the devbox, with screen control on and no question before a session.
class AppScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Xvfb::start(1920, 1080);
    ASSERT_TRUE(started) << started.error().full();
    x_ = std::move(*started);
    ASSERT_TRUE(x_->start_window_manager());
    auto devbox = DevboxProcess::start();
    ASSERT_TRUE(devbox) << devbox.error().full();
    devbox_ = std::move(*devbox);
    ASSERT_TRUE(devbox_->call("/devbox/box/device", {{"credential", kCredential}, {"device_id", kDeviceId}}));
    home_ = fs::path(x_->temp_dir()) / "home";
    data_ = home_ / "data" / "com.vantrel.marn";
    fs::create_directories(data_);
    ZozaFile file;
    file.pairing = Pairing{kDeviceId, "Test box", devbox_->ws_endpoint(), devbox_->http_url(), 1, std::nullopt};
    file.settings.tiers.screen = true;
    file.settings.screen_ask = false;
    ASSERT_TRUE(save_zoza_file(data_, file));
  }
  void TearDown() override {
    if (HasFailure() && x_) ADD_FAILURE() << "clients' output:\n" << testing::read_file(clients_log()).value_or("");
    // Whatever happened, neither the app nor its keyring outlives the test.
    if (!ended_)
      for (pid_t pid : session_pids(home_)) ::kill(pid, SIGKILL);
  }

  std::string clients_log() const { return x_->temp_dir() + "/clients.log"; }

  // Starts the app and waits until the box has its hello.
  void start() {
    auto session = start_app(*x_, home_, x_->temp_dir() + "/app.log");
    ASSERT_TRUE(session) << session.error().full();
    session_ = *session;
    box("wait", {{"until", "connections"}, {"count", 1}, {"timeout", 30}});
    box("wait", {{"until", "hello"}, {"timeout", 30}});
  }
  json box(const std::string& name, const json& body) {
    auto got = devbox_->call("/devbox/box/" + name, body);
    EXPECT_TRUE(got) << name << ": " << (got ? "" : got.error().full());
    return got ? *got : json();
  }
  // A request of the box, which opens the session.
  void request_screen() {
    const json opened = box("open", {{"service", "screen"}, {"wait", true}});
    ASSERT_TRUE(opened.is_object() && opened.value("state", "") == "open") << opened.dump();
    const int stream = opened["id"];
    box("message", {{"stream", stream}, {"json", {{"t", "screen"}, {"by", "yeb"}, {"action", "cursor_position"}}}});
    box("messages", {{"stream", stream}, {"count", 1}, {"timeout", 20}});
  }
  // Waits for the frame over the display and the bar 34 px below its top, centred.
  void expect_overlays() {
    std::vector<std::string> borders, pill;
    ASSERT_TRUE(Xvfb::wait_until(
        [&] {
          borders = windows_named(*x_, "Vantrel Marn: screen control");
          pill = windows_named(*x_, "Vantrel Marn: Stop screen control");
          return borders.size() == 1 && pill.size() == 1;
        },
        std::chrono::seconds(15)));
    EXPECT_TRUE(Xvfb::wait_until([&] { return geometry_of(*x_, borders[0]) == Geometry{0, 0, 1920, 1080}; }))
        << geometry_of(*x_, borders[0]);
    EXPECT_TRUE(Xvfb::wait_until([&] { return geometry_of(*x_, pill[0]) == Geometry{680, 34, 560, 64}; }))
        << geometry_of(*x_, pill[0]);
    const std::string shape = x_->run({"xwininfo", "-shape", "-id", borders[0]}).value();
    EXPECT_EQ(shape.find("No window shape defined"), std::string::npos) << shape;
  }
  bool overlays_gone() {
    return windows_named(*x_, "Vantrel Marn: screen control").empty() &&
           windows_named(*x_, "Vantrel Marn: Stop screen control").empty();
  }
  // The app, still running, ends on SIGTERM with its wind-up; the session script then ends too.
  void stop() {
    ASSERT_EQ(::waitpid(session_, nullptr, WNOHANG), 0) << "the app ended by itself";
    const auto pids = session_pids(home_);
    ASSERT_FALSE(pids.empty());
    ::kill(pids[0], SIGTERM);
    ASSERT_TRUE(Xvfb::wait_until([&] { return ::waitpid(session_, nullptr, WNOHANG) == session_; },
                                 std::chrono::seconds(10)));
    ended_ = true;
  }

  std::unique_ptr<Xvfb> x_;
  std::unique_ptr<DevboxProcess> devbox_;
  fs::path home_, data_;
  pid_t session_ = -1;
  bool ended_ = false;
};

TEST_F(AppScreen, TheStopHotkeyEndsASessionTheBoxStarted) {
  start();
  request_screen();
  expect_overlays();
  // The app holds the key now.
  EXPECT_FALSE(x11::HotkeyGrab::grab([](bool) {}, x_->display()));

  ASSERT_TRUE(x_->run({"xdotool", "key", "ctrl+alt+shift+s"}));
  // The session ends "stopped by you" with screen control off, the windows go and the key is free.
  EXPECT_TRUE(Xvfb::wait_until(
      [&] {
        auto saved = load_zoza_file(data_);
        return saved && !saved->settings.tiers.screen;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(Xvfb::wait_until([&] { return overlays_gone(); }));
  EXPECT_TRUE(Xvfb::wait_until([&] { return x11::HotkeyGrab::grab([](bool) {}, x_->display()).ok(); }));
  const std::string activity = testing::read_file((data_ / "activity.jsonl").string()).value_or("");
  EXPECT_NE(activity.find("stopped by you"), std::string::npos) << activity;
  stop();
}

TEST_F(AppScreen, AKeyTakenByAnotherProgramStillShowsTheOverlays) {
  auto other = x11::HotkeyGrab::grab([](bool) {}, x_->display());
  ASSERT_TRUE(other) << other.error().full();
  start();
  request_screen();
  expect_overlays();
  EXPECT_TRUE(Xvfb::wait_until([&] {
    return testing::read_file(clients_log())
               .value_or("")
               .find("vantrel-marn: couldn't register the stop hotkey: Ctrl+Alt+Shift+S is taken by another program\n") !=
           std::string::npos;
  }));
  stop();
}

}  // namespace
}  // namespace marn
