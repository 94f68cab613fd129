#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/context/permissions.hpp"

namespace marn {
namespace {

const PermissionCatalogue& catalogue() {
  static const PermissionCatalogue c = build_permission_catalogue();
  return c;
}

std::vector<std::string> rule_ids(std::string_view manifest) {
  std::vector<std::string> out;
  for (const auto& [id, rule] : find_manifest(catalogue(), manifest)->rules) out.push_back(id);
  return out;
}

std::size_t position(const std::vector<std::string>& list, std::string_view item) {
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), item) - list.begin());
}

TEST(PermissionCatalogue, HoldsTheFifteenManifestsInByteOrder) {
  std::vector<std::string> names;
  std::size_t rules = 0, groups = 0, members = 0;
  for (const auto& [name, m] : catalogue()) {
    names.push_back(name);
    rules += m.rules.size();
    groups += m.groups.size() + (m.default_group ? 1 : 0);
    if (m.default_group) members += m.default_group->members.size();
    EXPECT_TRUE(m.groups.empty()) << name;
    EXPECT_FALSE(m.scope_schema.has_value()) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image",
                                             "core:menu", "core:path", "core:resources", "core:tray",
                                             "core:webview", "core:window", "dialog", "global-shortcut",
                                             "opener", "updater"}));
  EXPECT_EQ(rules, 385u);
  EXPECT_EQ(groups, 15u);
  EXPECT_EQ(members, 119u);
}

TEST(PermissionCatalogue, RulesAreDerivedFromTheirCommand) {
  const PermissionRule* allow = find_rule(catalogue(), "core:menu", "allow-set-as-app-menu");
  ASSERT_NE(allow, nullptr);
  EXPECT_EQ(allow->commands_allowed, std::vector<std::string>{"set_as_app_menu"});
  EXPECT_TRUE(allow->commands_denied.empty());
  EXPECT_FALSE(allow->description.has_value());
  EXPECT_FALSE(allow->version.has_value());
  EXPECT_FALSE(allow->scope_allow.has_value());
  EXPECT_FALSE(allow->platforms.has_value());
  const PermissionRule* deny = find_rule(catalogue(), "core:menu", "deny-set-as-app-menu");
  ASSERT_NE(deny, nullptr);
  EXPECT_EQ(deny->commands_denied, std::vector<std::string>{"set_as_app_menu"});
  EXPECT_TRUE(deny->commands_allowed.empty());
  EXPECT_EQ(find_rule(catalogue(), "core:menu", "allow-set_as_app_menu"), nullptr);  // underscores become hyphens

  // Asking and confirming show a message.
  for (const char* id : {"allow-ask", "allow-confirm"}) {
    EXPECT_EQ(find_rule(catalogue(), "dialog", id)->commands_allowed, std::vector<std::string>{"message"}) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm"}) {
    EXPECT_EQ(find_rule(catalogue(), "dialog", id)->commands_denied, std::vector<std::string>{"message"}) << id;
  }
  EXPECT_EQ(rule_ids("dialog"),
            (std::vector<std::string>{"allow-ask", "allow-confirm", "allow-message", "allow-open", "allow-save",
                                      "deny-ask", "deny-confirm", "deny-message", "deny-open", "deny-save"}));

  const PermissionRule* urls = find_rule(catalogue(), "opener", "allow-default-urls");
  ASSERT_NE(urls, nullptr);
  EXPECT_EQ(rule_ids("opener").front(), "allow-default-urls");
  EXPECT_TRUE(urls->commands_allowed.empty());
  EXPECT_TRUE(urls->commands_denied.empty());
  ASSERT_TRUE(urls->scope_allow.has_value());
  EXPECT_EQ(nlohmann::json(*urls->scope_allow),
            nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_FALSE(urls->scope_deny.has_value());
}

TEST(PermissionCatalogue, RulesIterateInByteOrder) {
  const auto menu = rule_ids("core:menu");
  EXPECT_LT(position(menu, "allow-remove"), position(menu, "allow-remove-at"));
  EXPECT_LT(position(menu, "allow-set-as-help-menu-for-nsapp"), position(menu, "allow-set-as-window-menu"));
  EXPECT_LT(position(menu, "allow-set-as-window-menu"), position(menu, "allow-set-as-windows-menu-for-nsapp"));
  EXPECT_LT(position(menu, "allow-text"), position(menu, "deny-append"));  // every allow before every deny
  const auto tray = rule_ids("core:tray");
  EXPECT_LT(position(tray, "allow-set-icon"), position(tray, "allow-set-icon-as-template"));
  EXPECT_LT(position(tray, "allow-set-icon-as-template"), position(tray, "allow-set-icon-templated"));
  EXPECT_LT(position(tray, "allow-set-icon-templated"), position(tray, "allow-set-icon-with-as-template"));
  // The shell's version command sorts between its neighbours.
  const auto app = rule_ids("core:app");
  EXPECT_EQ(position(app, "allow-toolkit-version"), position(app, "allow-supports-multiple-windows") + 1);
  EXPECT_EQ(position(app, "allow-version"), position(app, "allow-toolkit-version") + 1);
}

TEST(PermissionCatalogue, LookupsTakeManifestAndIdentifier) {
  // One identifier, three manifests, three commands.
  for (const char* m : {"core:image", "core:menu", "core:tray"}) {
    const Expansion e = expand_identifier(catalogue(), m, "allow-new");
    EXPECT_EQ(e.allowed, std::set<std::string>{command_key(m, "new")}) << m;
  }
  EXPECT_NE(find_rule(catalogue(), "core:image", "allow-new"), find_rule(catalogue(), "core:menu", "allow-new"));

  EXPECT_EQ(find_manifest(catalogue(), "core:nothing"), nullptr);  // not one of the fifteen
  EXPECT_EQ(default_group(catalogue(), "core:nothing"), nullptr);
  EXPECT_EQ(find_rule(catalogue(), "core:nothing", "allow-new"), nullptr);
  EXPECT_EQ(find_group(catalogue(), "core:nothing", "default"), nullptr);
  EXPECT_EQ(find_manifest(catalogue(), "Core"), nullptr);  // names are compared byte for byte

  EXPECT_EQ(find_rule(catalogue(), "core", "allow-new"), nullptr);  // core has no rules
  EXPECT_TRUE(find_manifest(catalogue(), "core")->rules.empty());
  const PermissionGroup* core = default_group(catalogue(), "core");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->identifier, "default");
  EXPECT_EQ(core->description, "");
  EXPECT_EQ(core->members.size(), 9u);
  EXPECT_EQ(core->members.front(), "core:path:default");
  EXPECT_EQ(find_group(catalogue(), "core", "default"), core);  // the default group comes first
  EXPECT_EQ(find_group(catalogue(), "core", "other"), nullptr);
}

TEST(PermissionCatalogue, ReferencesSplitAtTheLastColon) {
  struct Case {
    const char* reference;
    const char* manifest;
    const char* identifier;
  };
  const Case cases[] = {
      {"core:path:default", "core:path", "default"},  // the first colon would look in core and find nothing
      {"opener:allow-open-url", "opener", "allow-open-url"},
      {"allow-open-url", "current", "allow-open-url"},  // no colon: the current manifest
      {":x", "", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    const auto [m, id] = split_reference(c.reference, "current");
    EXPECT_EQ(m, c.manifest);
    EXPECT_EQ(id, c.identifier);
  }
}

TEST(PermissionCatalogue, ExpansionsOfGroupsAndRules) {
  EXPECT_EQ(expand_identifier(catalogue(), "core", "default").allowed.size(), 97u);  // two levels deep
  EXPECT_TRUE(expand_identifier(catalogue(), "global-shortcut", "default").allowed.empty());
  const Expansion urls = expand_identifier(catalogue(), "opener", "allow-default-urls");
  EXPECT_TRUE(urls.allowed.empty() && urls.denied.empty());
  const Expansion none = expand_identifier(catalogue(), "opener", "allow-nothing");
  EXPECT_TRUE(none.allowed.empty() && none.denied.empty());
  const Expansion deny = expand_identifier(catalogue(), "autostart", "deny-disable");
  EXPECT_EQ(deny.denied, std::set<std::string>{"plugin:autostart|disable"});
  EXPECT_TRUE(deny.allowed.empty());
}

TEST(PermissionCatalogue, CyclesStopAndDenialWins) {
  PermissionCatalogue c = build_permission_catalogue();
  // a includes b, b includes a and a deny rule of one of a's keys.
  PluginPermissions& m = c["core:event"];
  m.groups["a"] = PermissionGroup{"a", "", {"b", "allow-emit", "allow-listen"}};
  m.groups["b"] = PermissionGroup{"b", "", {"a", "deny-listen"}};
  const Expansion e = expand_identifier(c, "core:event", "a");
  EXPECT_EQ(e.allowed, std::set<std::string>{"plugin:event|emit"});
  EXPECT_EQ(e.denied, std::set<std::string>{"plugin:event|listen"});
}

// The app's four granted identifiers and the 100 keys they give, written from the product's
// list of allowed keys.
const std::set<std::string> kHundredKeys = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|supports_multiple_windows", "plugin:app|toolkit_version",
    "plugin:app|version",
    "plugin:autostart|enable", "plugin:autostart|is_enabled",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    "plugin:path|resolve_external_bin",
    "plugin:resources|close",
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_templated", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu", "plugin:tray|set_native_icon", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_show_menu_on_right_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible", "plugin:tray|show_menu",
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme", "plugin:window|title",
};

TEST(PermissionCatalogue, TheFourGrantedIdentifiersGiveExactlyTheHundredKeys) {
  ASSERT_EQ(kHundredKeys.size(), 100u);
  Expansion all;
  const std::pair<const char*, const char*> granted[] = {
      {"core", "default"}, {"autostart", "allow-enable"}, {"autostart", "allow-is-enabled"},
      {"opener", "allow-open-url"}};
  for (const auto& [manifest, id] : granted) {
    const Expansion e = expand_identifier(catalogue(), manifest, id);
    all.allowed.insert(e.allowed.begin(), e.allowed.end());
    all.denied.insert(e.denied.begin(), e.denied.end());
  }
  EXPECT_EQ(all.allowed, kHundredKeys);
  EXPECT_TRUE(all.denied.empty());  // no deny rule is reached
  for (const char* never : {"plugin:autostart|disable", "plugin:opener|reveal_item_in_dir", "plugin:dialog|open",
                            "plugin:global-shortcut|register", "plugin:updater|check"}) {
    EXPECT_EQ(all.allowed.count(never), 0u) << never;
  }
  for (const auto& key : all.allowed) {
    EXPECT_FALSE(key.starts_with("plugin:dialog|") || key.starts_with("plugin:global-shortcut|") ||
                 key.starts_with("plugin:updater|"))
        << key;
  }
}

TEST(PermissionCatalogue, TheCoreDefaultGroupPerMember) {
  const std::pair<const char*, std::size_t> members[] = {
      {"core:path:default", 9}, {"core:event:default", 4},     {"core:window:default", 28},
      {"core:webview:default", 4}, {"core:app:default", 8},    {"core:image:default", 5},
      {"core:resources:default", 1}, {"core:menu:default", 22}, {"core:tray:default", 16}};
  const PermissionGroup* core = default_group(catalogue(), "core");
  ASSERT_EQ(core->members.size(), std::size(members));
  for (std::size_t i = 0; i < std::size(members); ++i) {
    EXPECT_EQ(core->members[i], members[i].first);
    EXPECT_EQ(expand_identifier(catalogue(), "core", members[i].first).allowed.size(), members[i].second)
        << members[i].first;
  }
}

}  // namespace
}  // namespace marn
