#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "shell/context/app_config.hpp"
#include "shell/context/asset_table.hpp"
#include "shell/context/assets.hpp"
#include "shell/context/grants.hpp"
#include "shell/context/permissions.hpp"
#include "shell/context/semver.hpp"

namespace marn {

inline constexpr std::string_view kAppDescription =
    "Vantrel Marn: lets your Vantrel box use this computer, on your terms";
inline constexpr std::string_view kPackageName = "vantrel-marn";

struct AppIdentity {
  std::string product_name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// A picture the program carries: straight RGBA rows, lent from static data.
struct IconImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The state of a resolved scope, filled by the shell as it resolves scopes.
struct ScopeState {
  std::mutex lock;
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
};

// Who may invoke which of the shell's commands.
struct AccessRecord {
  PermissionCatalogue catalogue;
  CommandGrants grants;
  std::map<std::uint64_t, std::unique_ptr<ScopeState>> scope_states;  // empty at start
  std::unique_ptr<ScopeState> global_scope_state;
  // Off: the app's own commands have no grants in the catalogue; check_command decides them
  // by window.
  bool own_commands = false;
};

// What the shell must know before the first window exists, built once at start-up on the
// context thread. The shell takes its parts over; nothing in it changes afterwards.
struct AppContext {
  AppConfig config;
  std::unique_ptr<AssetSource> assets;
  std::optional<IconImage> default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<IconImage> tray_icon;  // the tray's glyph is made by the app's own code
  AppIdentity identity;
  ScriptPattern pattern = ScriptPattern::brownfield;
  AccessRecord access;
  // Scripts every page runs before its own: the shell's script bridge only. The shell's plugins
  // bring none, since no page may reach them.
  std::optional<std::vector<std::string>> global_scripts;
};

// Builds the context from the table; throws only on a fault that must end start-up.
using ContextBuilder = std::function<AppContext(AssetTable)>;

// The app's context builder: configuration, assets, identity, catalogue, grants, the rest.
AppContext build_app_context(AssetTable assets, std::string bridge_script);

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "marn-context";

// Runs the builder on a thread of its own with an 8 MiB stack and waits for it. A builder that
// throws ends the process at the thread's edge: one line on standard error, exit status 101, so
// the app never runs without a context. A thread that can't start is an error for the caller.
Result<AppContext> build_context_on_thread(AssetTable assets, ContextBuilder builder);

}  // namespace marn
