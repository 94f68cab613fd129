// The autostart entry: where it lands, that the desktop's own tools accept it, and that the
// session would start exactly the program it names, whatever characters its path holds.

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/autostart.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Autostart : public ::testing::Test {
 protected:
  Autostart() {
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  }
  ~Autostart() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", saved_home_.c_str(), 1);
  }
  testing::TempDir tmp;
  std::string saved_home_;
};

TEST_F(Autostart, FolderFollowsTheBaseDirectoryRules) {
  EXPECT_EQ(*autostart_dir(), tmp / "config" / "autostart");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // ignored, as the rules say
  ::setenv("HOME", tmp.path().c_str(), 1);
  EXPECT_EQ(*autostart_dir(), tmp / ".config" / "autostart");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*autostart_dir(), tmp / ".config" / "autostart");
  ::unsetenv("HOME");
  EXPECT_EQ(autostart_dir().error().full(), "can't find the autostart folder: HOME isn't set");
}

// Each program is a script that records that it ran; the entry is checked by
// desktop-file-validate and launched through GIO, as a session starts it.
TEST_F(Autostart, EntryIsValidAndStartsTheNamedProgram) {
  const std::string names[] = {
      "vantrel-marn",
      "with space",
      R"(q"u`o$t\e)",
      "100% sure",
      "$HOME and %U",
  };
  int n = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = tmp / ("bin" + std::to_string(n++));
    fs::create_directories(folder);
    const fs::path program = folder / name;
    const fs::path marker = folder / "ran";
    {
      std::ofstream script(program);
      script << "#!/bin/sh\nprintf '%s' \"$0\" > '" << marker.string() << "'\n";
    }
    ::chmod(program.c_str(), 0755);

    ASSERT_TRUE(enable_autostart_entry("com.vantrel.marn", program.string()).ok());
    const fs::path entry = tmp / "config" / "autostart" / "com.vantrel.marn.desktop";
    const std::string text = read_all(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\nName=Vantrel Marn\nExec=", 0), 0u) << text;

    const std::string validate = std::string(DESKTOP_FILE_VALIDATE) + " '" + entry.string() + "' > '" +
                                 (tmp / "validate.out").string() + "' 2>&1";
    EXPECT_EQ(std::system(validate.c_str()), 0) << read_all(tmp / "validate.out");

    // GIO looks the program up before it expands field codes, so it can't load an entry whose
    // path holds a "%"; desktop-file-validate has judged that one.
    if (name.find('%') != std::string::npos) continue;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << text;
    GError* error = nullptr;
    EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(info);
    // The shell creates the marker before printf fills it.
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(marker) && !read_all(marker).empty(); }));
    EXPECT_EQ(read_all(marker), program.string()) << text;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

TEST_F(Autostart, SecondWriteReplacesTheEntry) {
  ASSERT_TRUE(enable_autostart_entry("id", "/opt/a").ok());
  ASSERT_TRUE(enable_autostart_entry("id", "/opt/b").ok());
  const std::string text = read_all(tmp / "config" / "autostart" / "id.desktop");
  EXPECT_NE(text.find("Exec=\"/opt/b\"\n"), std::string::npos) << text;
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "config" / "autostart"), fs::directory_iterator()), 1);
}

TEST_F(Autostart, FolderInTheWayFails) {
  fs::create_directories(tmp / "config");
  std::ofstream(tmp / "config" / "autostart") << "a file where the folder goes";
  auto got = enable_autostart_entry("id", "/opt/a");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().full().rfind("enabling start at login: ", 0), 0u) << got.error().full();
}

TEST(AutostartProgram, RunningProgramIsThisTest) {
  auto path = running_program_path();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(fs::path(*path).filename(), "autostart_test");
}

}  // namespace
}  // namespace marn
