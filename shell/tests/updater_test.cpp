// The self-updater against the devbox's control plane, with packages signed by minisign under
// the build's throw-away key (and others made here).

#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/app/zoza_control.hpp"
#include "shell/commands.hpp"
#include "shell/tests/app_fixture.hpp"
#include "shell/update_state.hpp"
#include "shell/updater.hpp"
#include "shell/zoza_env.hpp"

namespace marn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::devbox;
using testing::eventually;
using testing::json;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_all(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
int sh(const std::string& command) { return std::system(("/bin/sh -c '" + command + "' >/dev/null 2>&1").c_str()); }

std::string base64_of(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

const fs::path kKeyDir = MARN_THROWAWAY_KEY_DIR;

class Updates : public testing::AppFixture {
 protected:
  explicit Updates(const Durations& limits = {}) : AppFixture(limits) {
    use_devbox_control_plane();
    settings.key = read_base64(kKeyDir / "update.pub");
    settings.target = "linux";
    settings.arch = "x86_64";
    settings.version = "0.4.1";
    fs::create_directories(tmp / "bin");
    settings.program = (tmp / "bin" / "vantrel-marn").string();
    write_all(settings.program, "#!/bin/sh\necho old\n");
    ::chmod(settings.program.c_str(), 0755);
    set_updater_settings(settings);
  }
  ~Updates() override { set_updater_settings(default_updater_settings()); }

  static std::string read_base64(const fs::path& p) {
    std::string text = read_all(p);
    return base64_of(text);
  }
  // The .minisig file of `package` signed with `secret` and a trusted comment naming `version`.
  std::string sign(const std::string& package, const std::string& version, const fs::path& secret = kKeyDir / "update.key",
                   bool legacy = false) {
    write_all(tmp / "package", package);
    fs::remove(tmp / "package.minisig");
    const std::string comment = "timestamp:1700000000\tfile:vantrel-marn\tversion:" + version;
    const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret.string() + "' -m '" +
                                (tmp / "package").string() + "' -t '" + comment + "' </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_all(tmp / "package.minisig");
  }
  void offer(const std::string& version, const std::string& package, const std::string& minisig,
             json extra = json::object()) {
    json script = {{"manifest", {{"version", version}, {"url", devbox().http_url() + "/devbox/update/package"},
                                 {"signature", base64_of(minisig)}, {"notes", "ignored"}}},
                   {"package", base64_of(package)}};
    script.update(extra);
    control("update", script);
  }
  void check(bool quiet = false) { run(update_check(app, quiet)); }
  // Every phase a check passes through, as a watcher polling the status sees them.
  std::set<std::string> phases_seen_during_check(bool quiet) {
    std::set<std::string> seen;
    std::atomic<bool> checking{true};
    std::thread watch([&] {
      // Looks every millisecond, so no phase of the check goes by unseen.
      EXPECT_TRUE(eventually([&] {
        seen.insert(phase());
        return !checking;
      }, 60s, 1ms));
    });
    check(quiet);
    checking = false;
    watch.join();
    seen.insert(phase());
    return seen;
  }
  UpdateStatus status() const { return updates->status(); }
  std::string phase() const { return std::string(update_phase_word(status().phase)); }
  std::size_t downloads() { return requests_to("/devbox/update/package").size(); }
  std::vector<json> manifest_requests() {
    return requests_to("/api/zoza/update/linux/x86_64/0.4.1");
  }

  testing::TempDir tmp;
  UpdaterSettings settings;
  const std::string package = "#!/bin/sh\necho new > \"$(dirname \"$0\")/started\"\n";
};

TEST_F(Updates, EndpointKeepsTheBasePathWithoutItsSlash) {
  EXPECT_EQ(update_endpoint("https://cp.example/base/", settings), "https://cp.example/base/api/zoza/update/linux/x86_64/0.4.1");
  EXPECT_EQ(update_endpoint("https://cp.example//", settings), "https://cp.example/api/zoza/update/linux/x86_64/0.4.1");
}

TEST_F(Updates, SignedNewerReleaseIsDownloadedThenReady) {
  h.pair();
  offer("0.4.3", package, sign(package, "0.4.3"), {{"package_delay", 0.3}});
  const auto seen = phases_seen_during_check(false);
  EXPECT_TRUE(seen.count("downloading")) << "phases seen: " << ::testing::PrintToString(seen);
  EXPECT_EQ(status(), (UpdateStatus{"0.4.3", std::nullopt, UpdatePhase::ready}));
  EXPECT_EQ(updates->pending_version(), "0.4.3");

  // The bearer goes to the update endpoint, never to the package's URL.
  auto asked = manifest_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["method"], "GET");
  EXPECT_EQ(asked[0]["headers"]["authorization"], std::string("Bearer ") + testing::kCredential);
  auto fetched = requests_to("/devbox/update/package");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0]["headers"].contains("authorization"));

  // The pending release isn't fetched again.
  check();
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(status(), (UpdateStatus{"0.4.3", std::nullopt, UpdatePhase::ready}));
}

TEST_F(Updates, LegacySignatureOfTheWholeFileIsAcceptedToo) {
  offer("0.5.0", package, sign(package, "0.5.0", kKeyDir / "update.key", true));
  check();
  EXPECT_EQ(phase(), "ready") << status().error.value_or("");
}

TEST_F(Updates, UnlinkedCheckSendsNoBearer) {
  ASSERT_TRUE(h.credentials().store("stray").ok());  // a credential without a pairing
  check();
  EXPECT_EQ(phase(), "up-to-date");
  auto asked = manifest_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0]["headers"].contains("authorization"));
}

TEST_F(Updates, NoReleaseThatFailsTheChecksIsEverReady) {
  fs::create_directories(tmp / "other");
  ASSERT_EQ(sh("minisign -G -W -f -p " + (tmp / "other" / "k.pub").string() + " -s " + (tmp / "other" / "k.key").string()), 0);
  const std::string good = sign(package, "0.4.3");
  std::string edited_comment = good;
  edited_comment.replace(edited_comment.find("version:0.4.3"), 13, "version:0.4.4");
  struct Case {
    const char* name;
    std::string version;
    std::string package;
    std::string minisig;
    std::string expected;  // the phase's error; empty: nothing new
  };
  const Case cases[] = {
      {"a changed byte", "0.4.3", package + " ", good,
       "the update's signature doesn't hold: the signature doesn't match the file"},
      {"an edited trusted comment", "0.4.4", package, edited_comment,
       "the update's signature doesn't hold: the signature's trusted comment was altered"},
      {"another key", "0.4.3", package, sign(package, "0.4.3", tmp / "other" / "k.key"),
       "the update's signature doesn't hold: the signature was made with another key"},
      {"signed 0.4.2, offered as 0.4.3", "0.4.3", package, sign(package, "0.4.2"),
       "the update's signature is for version 0.4.2, not 0.4.3"},
      {"not base64", "0.4.3", package, "", "the update's signature isn't base64"},
      {"a v before the version", "v0.4.3", package, good, "the update's version \"v0.4.3\" isn't of the form X.Y.Z"},
      {"the running version", "0.4.1", package, sign(package, "0.4.1"), ""},
      {"an older version", "0.4.0", package, sign(package, "0.4.0"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control("requests", {{"clear", true}});
    offer(c.version, c.package, c.minisig);
    if (std::string(c.name) == "not base64") {
      control("update", {{"manifest", {{"version", "0.4.3"}, {"url", devbox().http_url() + "/devbox/update/package"},
                                       {"signature", "%%%"}}},
                         {"package", base64_of(package)}});
    }
    check();
    EXPECT_FALSE(updates->pending_version());
    if (c.expected.empty()) {
      EXPECT_EQ(status(), (UpdateStatus{std::nullopt, std::nullopt, UpdatePhase::up_to_date}));
      EXPECT_EQ(downloads(), 0u) << "nothing older or equal is fetched";
    } else {
      EXPECT_EQ(status(), (UpdateStatus{std::nullopt, c.expected, UpdatePhase::error}));
    }
  }
}

TEST_F(Updates, AnswersOtherThanAManifest) {
  struct Case {
    const char* name;
    json script;
    std::string expected;
  };
  const Case cases[] = {
      {"a server error", {{"status", 503}}, "app.vantrel.com answered 503 Service Unavailable"},
      {"a redirect, not followed", {{"status", 302}}, "app.vantrel.com answered 302 Found"},
      {"not JSON", {{"manifest", "not a manifest"}}, "the update answer isn't a JSON object"},
      {"no url", {{"manifest", {{"version", "0.5.0"}, {"signature", "x"}}}}, "the update answer has no text \"url\""},
      {"a package elsewhere over http",
       {{"manifest", {{"version", "0.5.0"}, {"url", "http://files.example.com/p"}, {"signature", "x"}}}},
       "downloading the update: http://files.example.com/p: files.example.com must be reached over https"},
      {"no package", {{"manifest", {{"version", "0.5.0"}, {"url", devbox().http_url() + "/devbox/update/package"}, {"signature", "x"}}}},
       "downloading the update: 127.0.0.1 answered 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control("update", c.script);
    check();
    EXPECT_EQ(status(), (UpdateStatus{std::nullopt, c.expected, UpdatePhase::error}));
  }
}

TEST_F(Updates, PlainHttpControlPlaneElsewhereIsRefusedUnasked) {
  ::setenv("VANTREL_MARN_API", "http://user:secret@cp.example.com/", 1);
  ::testing::internal::CaptureStderr();
  check();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string text = "http://cp.example.com/api/zoza/update/linux/x86_64/0.4.1: cp.example.com must be reached over https";
  EXPECT_EQ(status(), (UpdateStatus{std::nullopt, text, UpdatePhase::error}));
  EXPECT_NE(err.find("vantrel-marn: update check: " + text + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << "no userinfo in any text";
}

TEST_F(Updates, QuietFailureStaysIdleAndWritesTheLine) {
  ::setenv("VANTREL_MARN_API", "http://127.0.0.1:1", 1);
  ::testing::internal::CaptureStderr();
  check(true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status(), UpdateStatus{});
  EXPECT_EQ(err.rfind("vantrel-marn: update check: requesting http://127.0.0.1:1/api/zoza/update/linux/x86_64/0.4.1: ", 0), 0u)
      << err;
}

TEST_F(Updates, QuietCheckNeverShowsCheckingOrUpToDate) {
  control("update", {{"delay", 0.2}});
  const auto seen = phases_seen_during_check(true);
  EXPECT_EQ(seen, std::set<std::string>{"idle"});
  EXPECT_EQ(manifest_requests().size(), 1u);
}

TEST_F(Updates, FailureWithAnUpdatePendingKeepsItReady) {
  offer("0.4.3", package, sign(package, "0.4.3"));
  check();
  ASSERT_EQ(phase(), "ready");
  control("update", {{"status", 500}});
  check();
  EXPECT_EQ(status(), (UpdateStatus{"0.4.3", std::nullopt, UpdatePhase::ready}));
  check(true);
  EXPECT_EQ(status(), (UpdateStatus{"0.4.3", std::nullopt, UpdatePhase::ready}));
}

TEST_F(Updates, SecondCheckAtOnceChangesNothing) {
  control("update", {{"delay", 0.4}});
  const auto changed_before = desktop.emitted("changed").size();
  auto first = std::thread([&] { check(); });
  ASSERT_TRUE(eventually([&] { return phase() == "checking"; }));
  const auto started = SteadyClock::now();
  auto second = run(command_check_updates(app, state_ptr()));
  EXPECT_TRUE(second.ok());
  EXPECT_LT(SteadyClock::now() - started, 300ms) << "the second returns at once";
  EXPECT_EQ(phase(), "checking");
  first.join();
  EXPECT_EQ(phase(), "up-to-date");
  EXPECT_EQ(desktop.emitted("changed").size() - changed_before, 2u);  // checking, up-to-date
  EXPECT_EQ(manifest_requests().size(), 1u);
}

TEST_F(Updates, BuildWithoutAKeyHasUpdatesOff) {
  settings.key.clear();
  set_updater_settings(settings);
  ::testing::internal::CaptureStderr();
  check(true);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status(), UpdateStatus{});
  EXPECT_EQ(err, "");
  check();
  EXPECT_EQ(status(), (UpdateStatus{std::nullopt, "this build has no update key", UpdatePhase::error}));
  EXPECT_TRUE(manifest_requests().empty());
}

// The same over a core whose first check and period are short.
class BackgroundUpdates : public Updates {
 protected:
  BackgroundUpdates() : Updates(short_checks()) {}
  static Durations short_checks() {
    Durations d;
    d.update_first_check = 300ms;
    d.update_period = 300ms;
    return d;
  }
};

TEST_F(BackgroundUpdates, ChecksAfterItsFirstDelayAndThenPeriodically) {
  const auto started = SteadyClock::now();
  h.runtime().spawn(background_update_task(app), "update check");
  ASSERT_TRUE(eventually([&] { return manifest_requests().size() >= 2; }));
  EXPECT_GE(SteadyClock::now() - started, 600ms);
  EXPECT_EQ(status(), UpdateStatus{});
}

// ---- installing ----

TEST_F(Updates, InstallReplacesTheProgramAndRestarts) {
  offer("0.4.3", package, sign(package, "0.4.3"));
  check();
  ASSERT_EQ(phase(), "ready");
  // A crash during an earlier install left its staging file behind.
  write_all(tmp / "bin" / ".vantrel-marn.update", "half a program");
  auto got = run(command_restart_to_update(app, state_ptr()));
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_EQ(desktop.restarts(), 1);
  EXPECT_EQ(read_all(settings.program), package);
  struct stat st{};
  ASSERT_EQ(::stat(settings.program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755);
  EXPECT_FALSE(fs::exists(tmp / "bin" / ".vantrel-marn.update"));
  // What restarts is the new program.
  ASSERT_EQ(sh(settings.program), 0);
  EXPECT_EQ(read_all(tmp / "bin" / "started"), "new\n");
}

TEST_F(Updates, LinkAtTheStagingNameIsRemovedNotFollowed) {
  offer("0.4.3", package, sign(package, "0.4.3"));
  check();
  write_all(tmp / "victim", "keep me");
  fs::create_symlink(tmp / "victim", tmp / "bin" / ".vantrel-marn.update");
  auto got = run(install_update(app));
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_EQ(read_all(tmp / "victim"), "keep me");
  EXPECT_EQ(read_all(settings.program), package);
}

TEST_F(Updates, FailedInstallKeepsTheUpdateAndStartsTheZozaAgain) {
  h.pair();
  const int first = testing::connection_count() + 1;
  ASSERT_TRUE(start_zoza(h.core_ptr(), shell_zoza_env(app)).ok());
  (void)testing::wait_hello(first);
  offer("0.4.3", package, sign(package, "0.4.3"));
  check();
  ASSERT_EQ(phase(), "ready");
  fs::create_directories(tmp / "bin" / ".vantrel-marn.update");  // a folder where the staging file goes
  auto got = run(command_restart_to_update(app, state_ptr()));
  const std::string text = "creating " + (tmp / "bin" / ".vantrel-marn.update").string() + ": file exists";
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().full(), text);
  EXPECT_EQ(status(), (UpdateStatus{std::nullopt, "Couldn't install the update: " + text, UpdatePhase::error}));
  EXPECT_EQ(updates->pending_version(), "0.4.3");
  EXPECT_EQ(desktop.restarts(), 0);
  EXPECT_EQ(read_all(settings.program), "#!/bin/sh\necho old\n");
  // The zoza was stopped for the install and runs again.
  (void)testing::wait_hello(first + 1);
  run(stop_zoza(h.core(), ZozaCommand::stop));
}

TEST_F(Updates, NothingPendingIsNoInstall) {
  auto got = run(command_restart_to_update(app, state_ptr()));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().full(), "No update is ready.");
  EXPECT_EQ(status(), UpdateStatus{});
  EXPECT_TRUE(desktop.emitted("changed").empty());
}

}  // namespace
}  // namespace marn
