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

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/web/devtools_socket.hpp"

namespace marn::testing {

// A DevTools client of the test's own, on the runtime: one command at a time, events kept.
class CdpTestClient {
 public:
  // Arguments are borrowed until the call returns: await at once.
  static Task<Result<std::shared_ptr<CdpTestClient>>> connect(const std::string& url);

  // The command's "result", or its "error" object as the error's text. `session` empty: none.
  Task<Result<nlohmann::json>> call(std::string_view method, const nlohmann::json& params, std::string_view session);
  // The page targets, by id.
  Task<std::vector<std::string>> pages();
  // Evaluates `expression` in the page target's top document (attaching for it); the value.
  Task<Result<nlohmann::json>> evaluate_in(const std::string& target_id, std::string_view expression);

  std::vector<nlohmann::json> events;

 private:
  explicit CdpTestClient(DevToolsSocket socket) : socket_(std::move(socket)) {}
  DevToolsSocket socket_;
  std::uint64_t next_id_ = 1000;
};

}  // namespace marn::testing
