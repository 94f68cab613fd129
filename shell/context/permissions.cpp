#include "shell/context/permissions.hpp"

#include <span>

namespace marn {
namespace {

using Names = std::span<const std::string_view>;

// A rule outside the allow-/deny- pair of one command.
struct ExtraRule {
  std::string_view identifier;
  std::string_view allows;  // empty: none
  std::string_view denies;  // empty: none
  Names scope_urls;         // each becomes {"url": ...} in the allow scope; empty: no scope
};

// One manifest as compact data: every command gets "allow-" and "deny-" rules (underscores
// written as hyphens); the default group's members stay in their stored order.
struct ManifestData {
  std::string_view name;
  Names default_members;
  Names commands;
  std::span<const ExtraRule> extras;
};

constexpr std::string_view kAutostartDefault[] = {"allow-enable", "allow-disable", "allow-is-enabled"};
constexpr std::string_view kAutostart[] = {"disable", "enable", "is_enabled"};

constexpr std::string_view kCoreDefault[] = {
    "core:path:default", "core:event:default",     "core:window:default",
    "core:webview:default", "core:app:default",    "core:image:default",
    "core:resources:default", "core:menu:default", "core:tray:default"};

constexpr std::string_view kAppDefault[] = {
    "allow-version",      "allow-name",           "allow-toolkit-version", "allow-identifier",
    "allow-bundle-type",  "allow-register-listener", "allow-remove-listener",
    "allow-supports-multiple-windows"};
// toolkit_version reports the version of the desktop toolkit under the shell.
constexpr std::string_view kApp[] = {
    "app_hide",         "app_show",          "bundle_type",         "default_window_icon",
    "exit",             "fetch_data_store_identifiers", "fetch_profile_identifiers", "identifier",
    "name",             "register_listener", "remove_data_store",   "remove_listener",
    "remove_profile",   "set_app_theme",     "set_dock_visibility", "supports_multiple_windows",
    "toolkit_version",  "version"};

constexpr std::string_view kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};

constexpr std::string_view kImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba",
                                              "allow-size"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};

constexpr std::string_view kMenuDefault[] = {
    "allow-new",       "allow-append",         "allow-prepend",          "allow-insert",
    "allow-remove",    "allow-remove-at",      "allow-items",            "allow-get",
    "allow-popup",     "allow-create-default", "allow-set-as-app-menu",  "allow-set-as-window-menu",
    "allow-text",      "allow-set-text",       "allow-is-enabled",       "allow-set-enabled",
    "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked", "allow-set-checked",   "allow-set-icon"};
constexpr std::string_view kMenu[] = {
    "append",          "create_default", "get",        "insert",          "is_checked",
    "is_enabled",      "items",          "new",        "popup",           "prepend",
    "remove",          "remove_at",      "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
    "set_text",        "text"};

constexpr std::string_view kPathDefault[] = {
    "allow-resolve-directory", "allow-resolve-external-bin", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname",              "allow-basename", "allow-is-absolute"};
constexpr std::string_view kPath[] = {"basename",  "dirname", "extname",          "is_absolute",         "join",
                                      "normalize", "resolve", "resolve_directory", "resolve_external_bin"};

constexpr std::string_view kResourcesDefault[] = {"allow-close"};
constexpr std::string_view kResources[] = {"close"};

constexpr std::string_view kTrayDefault[] = {
    "allow-new",          "allow-get-by-id",          "allow-remove-by-id",
    "allow-set-icon",     "allow-set-menu",           "allow-set-tooltip",
    "allow-set-title",    "allow-set-visible",        "allow-set-temp-dir-path",
    "allow-set-icon-templated", "allow-set-native-icon", "allow-set-show-menu-on-left-click",
    "allow-set-show-menu-on-right-click", "allow-show-menu", "allow-set-icon-as-template",
    "allow-set-icon-with-as-template"};
constexpr std::string_view kTray[] = {
    "get_by_id",   "new",          "remove_by_id",       "set_icon",     "set_icon_as_template",
    "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
    "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path", "set_title",
    "set_tooltip", "set_visible",  "show_menu"};

constexpr std::string_view kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position",
                                                "allow-webview-size", "allow-internal-toggle-devtools"};
constexpr std::string_view kWebview[] = {
    "clear_all_browsing_data", "create_webview",   "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print",           "reparent",              "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
    "set_webview_zoom",        "webview_close",    "webview_hide",          "webview_position",
    "webview_show",            "webview_size"};

constexpr std::string_view kWindowDefault[] = {
    "allow-get-all-windows", "allow-scale-factor",    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",      "allow-outer-size",      "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",    "allow-is-focused",      "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",  "allow-is-minimizable",  "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",      "allow-title",           "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top", "allow-activity-name",  "allow-scene-identifier",   "allow-internal-toggle-maximize"};
constexpr std::string_view kWindow[] = {
    "activity_name",        "available_monitors",   "center",              "close",
    "create",               "current_monitor",      "cursor_position",     "destroy",
    "get_all_windows",      "hide",                 "inner_position",      "inner_size",
    "internal_toggle_maximize", "is_always_on_top", "is_closable",         "is_decorated",
    "is_enabled",           "is_focused",           "is_fullscreen",       "is_maximizable",
    "is_maximized",         "is_minimizable",       "is_minimized",        "is_resizable",
    "is_visible",           "maximize",             "minimize",            "monitor_from_point",
    "outer_position",       "outer_size",           "primary_monitor",     "request_user_attention",
    "scale_factor",         "scene_identifier",     "set_always_on_bottom", "set_always_on_top",
    "set_background_color", "set_badge_count",      "set_badge_label",     "set_closable",
    "set_content_protected", "set_cursor_grab",     "set_cursor_icon",     "set_cursor_position",
    "set_cursor_visible",   "set_decorations",      "set_effects",         "set_enabled",
    "set_focus",            "set_focusable",        "set_fullscreen",      "set_fullscreen_on_monitor",
    "set_icon",             "set_ignore_cursor_events", "set_max_size",    "set_maximizable",
    "set_min_size",         "set_minimizable",      "set_overlay_icon",    "set_position",
    "set_progress_bar",     "set_resizable",        "set_shadow",          "set_simple_fullscreen",
    "set_size",             "set_size_constraints", "set_skip_taskbar",    "set_theme",
    "set_title",            "set_title_bar_style",  "set_visible_on_all_workspaces", "show",
    "start_dragging",       "start_resize_dragging", "theme",              "title",
    "toggle_maximize",      "unmaximize",           "unminimize"};

constexpr std::string_view kDialogDefault[] = {"allow-message", "allow-save", "allow-open"};
constexpr std::string_view kDialog[] = {"message", "open", "save"};
// Asking and confirming are messages with other buttons.
constexpr ExtraRule kDialogExtras[] = {
    {"allow-ask", "message", "", {}},
    {"allow-confirm", "message", "", {}},
    {"deny-ask", "", "message", {}},
    {"deny-confirm", "", "message", {}},
};

constexpr std::string_view kGlobalShortcut[] = {"is_registered", "register", "register_all", "unregister",
                                                "unregister_all"};

constexpr std::string_view kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
constexpr std::string_view kOpener[] = {"open_path", "open_url", "reveal_item_in_dir"};
constexpr std::string_view kDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
constexpr ExtraRule kOpenerExtras[] = {{"allow-default-urls", "", "", kDefaultUrls}};

constexpr std::string_view kUpdaterDefault[] = {"allow-check", "allow-download", "allow-install",
                                                "allow-download-and-install"};
constexpr std::string_view kUpdater[] = {"check", "download", "download_and_install", "install"};

constexpr ManifestData kManifests[] = {
    {"autostart", kAutostartDefault, kAutostart, {}},
    {"core", kCoreDefault, {}, {}},
    {"core:app", kAppDefault, kApp, {}},
    {"core:event", kEventDefault, kEvent, {}},
    {"core:image", kImageDefault, kImage, {}},
    {"core:menu", kMenuDefault, kMenu, {}},
    {"core:path", kPathDefault, kPath, {}},
    {"core:resources", kResourcesDefault, kResources, {}},
    {"core:tray", kTrayDefault, kTray, {}},
    {"core:webview", kWebviewDefault, kWebview, {}},
    {"core:window", kWindowDefault, kWindow, {}},
    {"dialog", kDialogDefault, kDialog, kDialogExtras},
    {"global-shortcut", {}, kGlobalShortcut, {}},
    {"opener", kOpenerDefault, kOpener, kOpenerExtras},
    {"updater", kUpdaterDefault, kUpdater, {}},
};

std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

PermissionRule make_rule(std::string identifier, std::string_view allows, std::string_view denies) {
  PermissionRule rule;
  rule.identifier = std::move(identifier);
  if (!allows.empty()) rule.commands_allowed.emplace_back(allows);
  if (!denies.empty()) rule.commands_denied.emplace_back(denies);
  return rule;
}

void expand_into(const PermissionCatalogue& catalogue, std::string_view manifest, std::string_view identifier,
                 std::set<std::pair<std::string, std::string>>& open_groups, Expansion& out) {
  const auto [m, id] = split_reference(identifier, manifest);
  if (const PermissionGroup* group = find_group(catalogue, m, id)) {
    // A group reached again while it is being expanded would never end.
    auto [it, fresh] = open_groups.emplace(std::string(m), std::string(id));
    if (!fresh) return;
    for (const auto& member : group->members) expand_into(catalogue, m, member, open_groups, out);
    open_groups.erase(it);
    return;
  }
  if (const PermissionRule* rule = find_rule(catalogue, m, id)) {
    for (const auto& c : rule->commands_allowed) out.allowed.insert(command_key(m, c));
    for (const auto& c : rule->commands_denied) out.denied.insert(command_key(m, c));
  }
}

}  // namespace

PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  for (const ManifestData& data : kManifests) {
    PluginPermissions manifest;
    PermissionGroup group{"default", "", {}};
    for (const auto member : data.default_members) group.members.emplace_back(member);
    manifest.default_group = std::move(group);
    for (const auto command : data.commands) {
      const std::string name = hyphenated(command);
      manifest.rules.insert_or_assign("allow-" + name, make_rule("allow-" + name, command, ""));
      manifest.rules.insert_or_assign("deny-" + name, make_rule("deny-" + name, "", command));
    }
    for (const ExtraRule& extra : data.extras) {
      PermissionRule rule = make_rule(std::string(extra.identifier), extra.allows, extra.denies);
      if (!extra.scope_urls.empty()) {
        rule.scope_allow.emplace();
        for (const auto url : extra.scope_urls) rule.scope_allow->push_back(nlohmann::json{{"url", url}});
      }
      manifest.rules.insert_or_assign(rule.identifier, std::move(rule));
    }
    catalogue.insert_or_assign(std::string(data.name), std::move(manifest));
  }
  return catalogue;
}

std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest.starts_with("core:")) manifest.remove_prefix(5);
  std::string key = "plugin:";
  key += manifest;
  key += '|';
  key += command;
  return key;
}

const PluginPermissions* find_manifest(const PermissionCatalogue& catalogue, std::string_view manifest) {
  const auto it = catalogue.find(manifest);
  return it == catalogue.end() ? nullptr : &it->second;
}

const PermissionGroup* default_group(const PermissionCatalogue& catalogue, std::string_view manifest) {
  const PluginPermissions* m = find_manifest(catalogue, manifest);
  return m != nullptr && m->default_group ? &*m->default_group : nullptr;
}

const PermissionRule* find_rule(const PermissionCatalogue& catalogue, std::string_view manifest,
                                std::string_view identifier) {
  const PluginPermissions* m = find_manifest(catalogue, manifest);
  if (m == nullptr) return nullptr;
  const auto it = m->rules.find(identifier);
  return it == m->rules.end() ? nullptr : &it->second;
}

const PermissionGroup* find_group(const PermissionCatalogue& catalogue, std::string_view manifest,
                                  std::string_view identifier) {
  const PluginPermissions* m = find_manifest(catalogue, manifest);
  if (m == nullptr) return nullptr;
  if (m->default_group && m->default_group->identifier == identifier) return &*m->default_group;
  const auto it = m->groups.find(identifier);
  return it == m->groups.end() ? nullptr : &it->second;
}

std::pair<std::string_view, std::string_view> split_reference(std::string_view reference,
                                                               std::string_view current_manifest) {
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {current_manifest, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

Expansion expand_identifier(const PermissionCatalogue& catalogue, std::string_view manifest,
                            std::string_view identifier) {
  Expansion out;
  std::set<std::pair<std::string, std::string>> open_groups;
  expand_into(catalogue, manifest, identifier, open_groups, out);
  for (const auto& key : out.denied) out.allowed.erase(key);
  return out;
}

}  // namespace marn
