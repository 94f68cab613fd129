// The native folder chooser under Xvfb, driven like a person with xdotool: the location typed
// (ctrl+L, a path, Return) picks it; Escape picks nothing.

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/gtk_folder_picker.hpp"
#include "platform/linux/tests/xvfb_harness.hpp"
#include "testing/eventually.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using testing::Xvfb;

constexpr char kTitle[] = "Choose a folder Yeb may work in";

class FolderPicker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Xvfb::start();
    ASSERT_TRUE(started.ok()) << started.error().full();
    xvfb_ = std::move(*started).release();
    ASSERT_TRUE(xvfb_->start_window_manager().ok());
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // A person's chooser opens in a folder; the default of a fresh account (recent files) has no
    // location to type into.
    GSettings* chooser = g_settings_new("org.gtk.Settings.FileChooser");
    g_settings_set_string(chooser, "startup-mode", "cwd");
    g_object_unref(chooser);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  // Shows the chooser, lets `person` act on its window once it is up, and gives what `done` got.
  std::optional<std::optional<std::string>> pick(const std::vector<std::vector<std::string>>& person) {
    std::optional<std::optional<std::string>> got;
    pick_folder_natively(nullptr, kTitle, [&](std::optional<std::string> folder) { got = std::move(folder); });
    std::thread acting([&] {
      std::string window;
      Xvfb::wait_until([&] {
        auto found = xvfb_->run({"xdotool", "search", "--onlyvisible", "--name", kTitle});
        if (found && !found->empty()) window = found->substr(0, found->find('\n'));
        return !window.empty();
      }, std::chrono::seconds(10));
      if (window.empty()) {
        auto tree = xvfb_->run({"xwininfo", "-root", "-tree"});
        ADD_FAILURE() << "no chooser window; the screen holds:\n" << (tree ? *tree : tree.error().full());
        return;
      }
      (void)xvfb_->run({"xdotool", "windowactivate", "--sync", window});
      Xvfb::sleep_ms(1500);  // the dialog maps before its widgets take events
      for (const auto& step : person) {
        (void)xvfb_->run(step);
        Xvfb::sleep_ms(300);
      }
    });
    // The answer comes through the main loop, which runs between the looks.
    (void)testing::eventually([&] {
      g_main_context_iteration(nullptr, FALSE);
      return got.has_value();
    }, std::chrono::seconds(20));
    acting.join();
    return got;
  }

  static Xvfb* xvfb_;
};
Xvfb* FolderPicker::xvfb_ = nullptr;

TEST_F(FolderPicker, TypedLocationIsPicked) {
  const fs::path folder = fs::path(xvfb_->temp_dir()) / "project";
  fs::create_directories(folder);
  auto got = pick({{"xdotool", "key", "ctrl+l"}, {"xdotool", "type", "--delay", "80", folder.string()},
                   {"xdotool", "key", "Return"}});
  ASSERT_TRUE(got) << "the chooser never answered";
  EXPECT_EQ(*got, folder.string());
}

TEST_F(FolderPicker, EscapePicksNothing) {
  auto got = pick({{"xdotool", "key", "Escape"}});
  ASSERT_TRUE(got) << "the chooser never answered";
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace marn
