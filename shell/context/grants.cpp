#include "shell/context/grants.hpp"

#include <fmt/format.h>

#include "shell/context/build_settings.hpp"

namespace marn {
namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kPillWindow = "screen-pill";

// The app's own commands and the one window whose page calls each. A border page calls none,
// and a stray window must not answer questions or unlink.
struct OwnCommand {
  std::string_view name;
  std::string_view window;
};
constexpr OwnCommand kOwnCommands[] = {
    {"get_state", kMainWindow},
    {"activity", kMainWindow},
    {"answer_approval", kMainWindow},
    {"pause", kMainWindow},
    {"set_home_internet", kMainWindow},
    {"set_browser", kMainWindow},
    {"open_browser", kMainWindow},
    {"forget_browser", kMainWindow},
    {"set_commands", kMainWindow},
    {"stop_commands", kMainWindow},
    {"add_folder", kMainWindow},
    {"remove_folder", kMainWindow},
    {"set_folder_ask", kMainWindow},
    {"set_screen", kMainWindow},
    {"stop_screen", kPillWindow},
    {"resume_screen", kPillWindow},
    {"set_screen_ask", kMainWindow},
    {"set_screen_auto_hand_back", kMainWindow},
    {"request_screen_permissions", kMainWindow},
    {"open_privacy_pane", kMainWindow},
    {"screen_image", kMainWindow},
    {"screen_pill", kPillWindow},
    {"relaunch", kMainWindow},
    {"start_pairing", kMainWindow},
    {"unlink", kMainWindow},
    {"check_updates", kMainWindow},
    {"restart_to_update", kMainWindow},
    {"control_planes", kMainWindow},
    {"set_control_plane", kMainWindow},
    {"open_vantrel", kMainWindow},
};

// The granted shell commands and the windows whose pages use them: the settings page and the pill
// listen to the app's events. Each event key holds two equal entries.
constexpr std::string_view kGrantedKeys[] = {"plugin:event|listen", "plugin:event|unlisten"};
constexpr std::string_view kGrantedWindows[] = {kMainWindow, kPillWindow};
constexpr int kEntriesPerEventKey = 2;

GrantEntry common_grant() {
  GrantEntry entry;
  entry.origin.local = true;
  for (const auto w : kGrantedWindows) entry.windows.emplace_back(w);
  return entry;
}

bool origins_agree(const GrantOrigin& entry, const RequestOrigin& request) {
  if (entry.local || request.local) return entry.local && request.local;
  return entry.url && entry.url->matches(request.url);
}

bool any_matches(const std::vector<LabelGlob>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (p.matches(label)) return true;
  }
  return false;
}

Error refusal(std::string_view key) { return Error(fmt::format("Command {} not found", key)); }

}  // namespace

CommandGrants build_command_grants() {
  CommandGrants grants;
  for (const auto key : kGrantedKeys) {
    std::vector<GrantEntry> entries;
    for (int i = 0; i < kEntriesPerEventKey; ++i) entries.push_back(common_grant());
    grants.allowed.insert_or_assign(std::string(key), std::move(entries));
  }
  return grants;
}

const std::vector<GrantEntry>* find_grants(const CommandGrants& grants, std::string_view key) {
  const auto it = grants.allowed.find(key);
  return it == grants.allowed.end() ? nullptr : &it->second;
}

MatchedGrants matching_grants(const CommandGrants& grants, const CommandRequest& request) {
  MatchedGrants out;
  const auto* entries = find_grants(grants, request.key);
  if (entries == nullptr) return out;
  for (const GrantEntry& e : *entries) {
    if (!origins_agree(e.origin, request.origin)) continue;
    if (any_matches(e.webviews, request.webview) || any_matches(e.windows, request.window)) out.push_back(&e);
  }
  return out;
}

std::optional<std::string_view> own_command_window(std::string_view command) {
  for (const OwnCommand& c : kOwnCommands) {
    if (c.name == command) return c.window;
  }
  // Test builds have one more command, so that the settings page can be shown an async answer.
  if (build_settings::kTestBuild && command == "test_async_echo") return kMainWindow;
  return std::nullopt;
}

Result<MatchedGrants> check_command(const CommandGrants& grants, const CommandRequest& request) {
  if (!request.key.starts_with("plugin:")) {
    const auto window = own_command_window(request.key);
    if (!request.origin.local || !window || *window != request.window) return refusal(request.key);
    return MatchedGrants{};
  }
  if (const auto it = grants.denied.find(request.key); it != grants.denied.end()) {
    for (const GrantEntry& e : it->second) {
      if (origins_agree(e.origin, request.origin)) return refusal(request.key);
    }
  }
  MatchedGrants matched = matching_grants(grants, request);
  if (matched.empty()) return refusal(request.key);
  return matched;
}

}  // namespace marn
