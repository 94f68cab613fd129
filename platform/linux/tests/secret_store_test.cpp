#include "platform/linux/secret_store.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace marn {
namespace {

namespace fs = std::filesystem;

// Each test runs the real store in a D-Bus session of its own (dbus-run-session), so nothing
// touches the machine's own keyring, and no mock stands in for the Secret Service.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/marn-secret-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Runs `script` with sh inside a fresh session bus, HOME in the test's folder, no display.
  // Gives standard output; fails the test when the session can't be run.
  std::string run_in_session(const std::string& script, const std::string& config = "") {
    const fs::path script_file = home_ / "script.sh";
    std::ofstream(script_file) << script;
    std::ostringstream cmd;
    cmd << "cd '" << home_.string() << "' && env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS"
        << " HOME='" << home_.string() << "' XDG_DATA_HOME='" << (home_ / "data").string() << "'"
        << " XDG_RUNTIME_DIR='" << home_.string() << "' P='" << SECRET_STORE_PROBE << "'"
        << " timeout 120 dbus-run-session" << (config.empty() ? "" : " --config-file=" + config)
        << " -- sh '" << script_file.string() << "' 2>'" << (home_ / "stderr.txt").string() << "'";
    std::string out;
    FILE* pipe = popen(cmd.str().c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "can't run " << cmd.str();
      return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
    return out;
  }

  std::string stderr_text() const {
    std::ifstream in(home_ / "stderr.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // True when some file under HOME holds `needle` as plain bytes.
  bool any_file_holds(const std::string& needle) const {
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      if (!entry.is_regular_file() || entry.path().filename() == "script.sh") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string body(std::istreambuf_iterator<char>(in), {});
      if (body.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  fs::path home_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(SecretStoreTest, KeepsOneItemThroughStoreLoadAndErase) {
  const std::string service = "dev.vantrel.marntest";
  const std::string script =
      "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 9\n"
      "S=" + service + "\n"
      "\"$P\" $S load\n"
      "\"$P\" $S erase\n"
      "\"$P\" $S store 'first token'\n"
      "\"$P\" $S load\n"
      "\"$P\" $S store 'second \"token\" é'\n"
      "\"$P\" $S load\n"
      // An independent client must find the item under exactly these two attributes.
      "echo \"lookup $(secret-tool lookup service $S account zoza-credential)\"\n"
      "echo \"items $(secret-tool search --all service $S 2>/dev/null | grep -c '^\\[')\"\n"
      "\"$P\" other.service load\n"
      "\"$P\" $S erase\n"
      "\"$P\" $S load\n"
      "\"$P\" $S erase\n";
  const auto lines = lines_of(run_in_session(script));
  const std::vector<std::string> expected = {
      "none",                        // nothing stored yet: none, not an error
      "done",                        // deleting a missing item counts as done
      "done",
      "value first token",
      "done",
      "value second \"token\" é",   // the secret comes back byte for byte
      "lookup second \"token\" é",  // service = identifier, account "zoza-credential"
      "items 1",                     // storing again replaces the secret, it adds no item
      "none",                        // another service's entry is not this one
      "done",
      "none",
      "done",
  };
  EXPECT_EQ(lines, expected) << stderr_text();
}

TEST_F(SecretStoreTest, FailsEveryCallWhenNoSecretServiceAnswers) {
  // A session bus that can't start any service: nothing owns the Secret Service's name.
  const fs::path config = home_ / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  const std::string script =
      "\"$P\" svc.test store 'plain-secret-77'\n"
      "\"$P\" svc.test load\n"
      "\"$P\" svc.test erase\n"
      // No session bus at all.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus \"$P\" svc.test store 'plain-secret-77'\n"
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus \"$P\" svc.test load\n";
  const auto lines = lines_of(run_in_session(script, config.string()));
  const std::vector<std::string> prefixes = {
      "error storing the zoza credential in the Secret Service: ",
      "error reading the zoza credential from the Secret Service: ",
      "error deleting the zoza credential from the Secret Service: ",
      "error storing the zoza credential in the Secret Service: ",
      "error reading the zoza credential from the Secret Service: ",
  };
  ASSERT_EQ(lines.size(), prefixes.size()) << stderr_text();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u);
    EXPECT_NE(lines[i].find("no Secret Service answers"), std::string::npos);
  }
  // The store has no fallback: the secret reached no file.
  EXPECT_FALSE(any_file_holds("plain-secret-77"));
}

}  // namespace
}  // namespace marn
