#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "marn_version.hpp"  // kAppVersion
#include "shell/context/build_settings.hpp"

namespace marn {

inline constexpr std::string_view kProductName = "Vantrel Marn";
// Names the app everywhere: its data folder, its Secret Service item's service, its single
// instance on the session bus.
inline constexpr std::string_view kAppIdentifier = "com.vantrel.marn";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
// The updater's key; with none the build has updates off and nothing switches keys at run time.
inline constexpr std::string_view kUpdaterPublicKey = build_settings::kUpdateKey;
inline constexpr bool kUpdatesOn = !kUpdaterPublicKey.empty();

// A configured window, with the values the shell's window reader takes when a key is absent.
// Only settings a GTK window can honour are kept.
struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // an embedded page, or a URL
  std::optional<std::string> title;  // absent: the toolkit's default title
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true;
  bool fullscreen = false, maximized = false;
  bool transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  std::optional<bool> devtools;
};

enum class ScriptPattern { brownfield };

struct AssetProtocol {
  std::vector<std::string> allowed_paths;
  bool enable = false;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  // Off: the shell adds the pages' script hashes to the policy it serves.
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocol asset_protocol;
  ScriptPattern pattern = ScriptPattern::brownfield;
  std::vector<std::string> capabilities;  // the windows' grants arrive resolved
};

struct AppSection {
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool macos_private_api = true;
  bool with_global_script_api = true;
};

struct BuildSection {
  std::string frontend_dist = "../ui";
};

struct BundleSection {
  bool active = true;
  bool all_targets = true;
  std::vector<std::string> icons;
  std::string minimum_macos_version;
};

// The app's built-in configuration, filled from constants; nothing is read or parsed at run time.
struct AppConfig {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  std::unordered_map<std::string, nlohmann::json> plugins;  // by plugin name
};

AppConfig build_app_config();

}  // namespace marn
