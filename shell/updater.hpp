#pragma once

// The self-updater: checks the control plane's update endpoint, downloads a newer release and
// verifies its minisign signature with the build's key, keeps it in memory as the pending update,
// and installs it over the running program when the person restarts into it.
//
// Updates travel over https only (http on a loopback host), redirects are not followed, and the
// zoza credential goes to the update endpoint alone, never to the package's URL. A package is
// accepted only when its signature verifies with the build's key and its trusted comment names
// the offered version, which must be newer than the running one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "shell/app.hpp"

namespace marn {

// What the updater works with, fixed at start-up; tests replace it.
struct UpdaterSettings {
  std::string key;          // base64 of the minisign public key file; empty: updates off
  std::string target;       // "linux"
  std::string arch;         // "x86_64", "aarch64", ...
  std::string version;      // the running version
  std::string program;      // the executable the install replaces, as recorded at start
};

// The build's: its key, this machine's architecture, the app's version, /proc/self/exe.
UpdaterSettings default_updater_settings();
UpdaterSettings updater_settings();
void set_updater_settings(UpdaterSettings settings);

// The update endpoint for `base`: its trailing "/" removed, then
// "/api/zoza/update/{target}/{arch}/{version}".
std::string update_endpoint(std::string_view base, const UpdaterSettings& settings);

// What a manifest offered, its package downloaded and checked.
struct VerifiedRelease {
  std::string version;
  std::vector<std::uint8_t> package;
};

// Checks a downloaded package against the manifest's signature (base64 of the .minisig file):
// the build's key, and a trusted comment whose "version:" field is `version`.
Result<void> verify_release(std::string_view key, std::span<const std::uint8_t> package,
                            std::string_view signature_base64, std::string_view version);

// One check; `quiet` for the background's, which never shows "checking", "up-to-date" or
// "error". Returns at once when another check runs.
Task<void> update_check(App& app, bool quiet);

// Installs the pending update and restarts into it; on failure the update stays pending, the
// zoza runs again when linked, and the phase shows "Couldn't install the update: {}".
Task<Result<void>> install_update(App& app);

// Writes `bytes` over `program`: staged beside it (O_EXCL, no link followed), flushed, made
// 0755, renamed over it, the folder flushed. A leftover regular file at the staging name goes
// first, so a crash mid-install never blocks later updates. Blocks.
Result<void> install_program(const std::string& program, std::span<const std::uint8_t> bytes);

// 20 s after start, then every 6 h after the end of the previous check, a quiet check.
Task<void> background_update_task(App& app);

// Start-up's update step: records the program path and spawns the background task.
void setup_updates(App& app);

}  // namespace marn
