#pragma once

// Test support for Yeb's browser: the environment a start reads, a chromium of the test's own
// (Debian's, headless), fake Chrome programs, and looks at the processes of this machine.
//
//   ScopedEnv env(chromium_env(dir));                    // VANTREL_MARN_CHROME and friends
//   auto pids = chromes_of(profile_dir);                 // browser processes of that profile

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marn::testing {

// Sets (a value) or unsets (none) environment variables for a scope, and restores them after.
class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnv(Vars vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Vars saved_;
};

// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

// A wrapper in `dir` that execs Debian's chromium, with --no-sandbox only when running as root
// (chromium refuses to run as root without it).
std::filesystem::path chromium_wrapper(const std::filesystem::path& dir);

// The environment of a headless start of that wrapper, GPU and sync off.
ScopedEnv::Vars chromium_env(const std::filesystem::path& dir);

// Browser processes (not helpers) whose command line names --user-data-dir={profile_dir}.
std::vector<pid_t> chromes_of(const std::filesystem::path& profile_dir);
// Children of this process that are zombies.
std::vector<pid_t> zombie_children();
// The command line of a process, its arguments in order.
std::vector<std::string> command_line_of(pid_t pid);
bool process_alive(pid_t pid);

}  // namespace marn::testing
