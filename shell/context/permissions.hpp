#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace marn {

// Every permission that the shell's core and its plugins offer to the app's pages. Built once
// by the context builder, then only read: any thread may read it without a lock. Maps order
// their keys byte by byte, a prefix before the longer key.

// One permission: the commands it allows and those it denies, within its manifest.
struct PermissionRule {
  std::string identifier;  // "allow-enable"
  std::optional<std::uint64_t> version;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;  // bare names, "is_enabled"
  std::vector<std::string> commands_denied;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::uint8_t>> platforms;  // absent: every platform
};

// A named list of identifiers. A member with a colon names another manifest's rule or group:
// "core:path:default".
struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // in stored order
};

// One manifest: a plugin, "core", or "core:" and an area of the shell's core.
struct PluginPermissions {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionRule, std::less<>> rules;
  std::map<std::string, PermissionGroup, std::less<>> groups;
  std::optional<nlohmann::json> scope_schema;
};

using PermissionCatalogue = std::map<std::string, PluginPermissions, std::less<>>;

// What an identifier expands to: command keys ("plugin:menu|new"). A key both allowed and denied
// counts as denied only.
struct Expansion {
  std::set<std::string> allowed;
  std::set<std::string> denied;
};

// The catalogue of this app's shell and plugins.
PermissionCatalogue build_permission_catalogue();

// "plugin:", the manifest without a leading "core:", "|", the command.
std::string command_key(std::string_view manifest, std::string_view command);

const PluginPermissions* find_manifest(const PermissionCatalogue& catalogue, std::string_view manifest);
const PermissionGroup* default_group(const PermissionCatalogue& catalogue, std::string_view manifest);
const PermissionRule* find_rule(const PermissionCatalogue& catalogue, std::string_view manifest,
                                std::string_view identifier);
// The default group when the identifier is its identifier, else an entry of the groups map.
const PermissionGroup* find_group(const PermissionCatalogue& catalogue, std::string_view manifest,
                                  std::string_view identifier);
// {manifest, identifier}: split at the last colon, or the current manifest and the whole reference.
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference,
                                                               std::string_view current_manifest);
// A group gives the union of its members' expansions, a rule its allowed and denied keys; an
// identifier that names nothing gives nothing, and a group met again inside itself adds nothing.
Expansion expand_identifier(const PermissionCatalogue& catalogue, std::string_view manifest,
                            std::string_view identifier);

}  // namespace marn
