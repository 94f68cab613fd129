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

TEST(AppScreen, TheStopHotkeyEndsASessionTheBoxStarted) {
  auto started = Xvfb::start(1920, 1080);
  ASSERT_TRUE(started) << started.error().full();
  Xvfb& x = **started;
  ASSERT_TRUE(x.start_window_manager());
  auto devbox = DevboxProcess::start();
  ASSERT_TRUE(devbox) << devbox.error().full();
  ASSERT_TRUE((*devbox)->call("/devbox/box/device", {{"credential", kCredential}, {"device_id", kDeviceId}}));

  // Linked, with screen control on and no question before a session.
  const fs::path home = fs::path(x.temp_dir()) / "home";
  const fs::path data = home / "data" / "com.vantrel.marn";
  fs::create_directories(data);
  ZozaFile file;
  file.pairing = Pairing{kDeviceId, "Test box", (*devbox)->ws_endpoint(), (*devbox)->http_url(), 1, std::nullopt};
  file.settings.tiers.screen = true;
  file.settings.screen_ask = false;
  ASSERT_TRUE(save_zoza_file(data, file));

  const std::string log = x.temp_dir() + "/app.log";
  // What the app and the other clients said, when something went wrong.
  struct SayOnFailure {
    std::string file;
    ~SayOnFailure() {
      if (::testing::Test::HasFailure()) ADD_FAILURE() << "clients' output:\n" << testing::read_file(file).value_or("");
    }
  } say{x.temp_dir() + "/clients.log"};
  auto session = start_app(x, home, log);
  ASSERT_TRUE(session) << session.error().full();
  // Whatever happens, neither the app nor its keyring outlives the test.
  struct EndSession {
    fs::path home;
    ~EndSession() {
      if (home.empty()) return;
      for (pid_t pid : session_pids(home)) ::kill(pid, SIGKILL);
    }
  } end_session{home};
  auto box = [&](const std::string& name, json body) {
    auto got = (*devbox)->call("/devbox/box/" + name, body);
    EXPECT_TRUE(got) << name << ": " << (got ? "" : got.error().full());
    return got ? *got : json();
  };
  box("wait", {{"until", "connections"}, {"count", 1}, {"timeout", 30}});
  box("wait", {{"until", "hello"}, {"timeout", 30}});

  // A request of the box opens the session.
  const json opened = box("open", {{"service", "screen"}, {"wait", true}});
  ASSERT_TRUE(opened.is_object() && opened.value("state", "") == "open") << opened.dump();
  const int stream = opened["id"];
  box("message", {{"stream", stream}, {"json", {{"t", "screen"}, {"by", "yeb"}, {"action", "cursor_position"}}}});
  box("messages", {{"stream", stream}, {"count", 1}, {"timeout", 20}});

  // The frame over the display, the bar 34 px below its top, centred.
  std::vector<std::string> borders, pill;
  EXPECT_TRUE(Xvfb::wait_until(
      [&] {
        borders = windows_named(x, "Vantrel Marn: screen control");
        pill = windows_named(x, "Vantrel Marn: Stop screen control");
        return borders.size() == 1 && pill.size() == 1;
      },
      std::chrono::seconds(15)));
  ASSERT_EQ(borders.size(), 1u);
  ASSERT_EQ(pill.size(), 1u);
  EXPECT_TRUE(Xvfb::wait_until([&] { return geometry_of(x, borders[0]) == Geometry{0, 0, 1920, 1080}; }))
      << geometry_of(x, borders[0]);
  EXPECT_TRUE(Xvfb::wait_until([&] { return geometry_of(x, pill[0]) == Geometry{680, 34, 560, 64}; }))
      << geometry_of(x, pill[0]);
  const std::string shape = x.run({"xwininfo", "-shape", "-id", borders[0]}).value();
  EXPECT_EQ(shape.find("No window shape defined"), std::string::npos) << shape;
  // The app holds the key now.
  EXPECT_FALSE(x11::HotkeyGrab::grab([](bool) {}, x.display()));

  ASSERT_TRUE(x.run({"xdotool", "key", "ctrl+alt+shift+s"}));
  // The session ends "stopped by you" with screen control off, the windows go and the key is free.
  EXPECT_TRUE(Xvfb::wait_until(
      [&] {
        auto saved = load_zoza_file(data);
        return saved && !saved->settings.tiers.screen;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(Xvfb::wait_until([&] {
    return windows_named(x, "Vantrel Marn: screen control").empty() &&
           windows_named(x, "Vantrel Marn: Stop screen control").empty();
  }));
  EXPECT_TRUE(Xvfb::wait_until([&] { return x11::HotkeyGrab::grab([](bool) {}, x.display()).ok(); }));
  const std::string activity = testing::read_file((data / "activity.jsonl").string()).value_or("");
  EXPECT_NE(activity.find("stopped by you"), std::string::npos) << activity;

  // Still running, it ends on SIGTERM with its wind-up; the session script then ends too.
  ASSERT_EQ(::waitpid(*session, nullptr, WNOHANG), 0) << "the app ended by itself";
  const auto pids = session_pids(home);
  ASSERT_FALSE(pids.empty());
  ::kill(pids[0], SIGTERM);
  ASSERT_TRUE(Xvfb::wait_until([&] { return ::waitpid(*session, nullptr, WNOHANG) == *session; },
                               std::chrono::seconds(10)));
  end_session.home.clear();  // all gone: nothing left to kill
}

}  // namespace
}  // namespace marn
