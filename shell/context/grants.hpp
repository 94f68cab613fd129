#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"
#include "shell/context/label_glob.hpp"

namespace marn {

// Which page a grant is for: the app's own pages, or a remote page whose URL matches.
struct GrantOrigin {
  bool local = true;
  std::optional<LabelGlob> url;  // for a remote origin only
};

// One grant of one command. Its patterns are compiled when the grants are built.
struct GrantEntry {
  GrantOrigin origin;
  std::vector<LabelGlob> windows;
  std::vector<LabelGlob> webviews;
  std::optional<std::uint64_t> scope;  // none in this app
};

// A resolved scope; the app's grants carry none.
struct ResolvedScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

using GrantMap = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

// Which of the shell's commands the pages of the app's windows may invoke. Built once by the
// context builder, then only read: requests from several windows may be decided at once.
struct CommandGrants {
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope, std::less<>> global_scopes;
};

// Where a request came from, as the shell saw the view's committed page.
struct RequestOrigin {
  bool local = false;    // the app's scheme and host; every other page is remote
  std::string_view url;  // the page's URL
};

// One request of a page's script bridge.
struct CommandRequest {
  std::string_view key;  // "plugin:event|listen", or one of the app's own commands ("get_state")
  std::string_view window;
  std::string_view webview;
  RequestOrigin origin;
};

using MatchedGrants = std::vector<const GrantEntry*>;

// The app's grants: the windows "main" and "screen-pill" may subscribe to events and end a
// subscription (plugin:event|listen and plugin:event|unlisten), from local pages only. Every
// other key of the shell's plugins would let a page open URLs, read image files or switch
// start at login, so none is granted.
CommandGrants build_command_grants();

const std::vector<GrantEntry>* find_grants(const CommandGrants& grants, std::string_view key);
// The entries under the request's key that apply to it, in stored order.
MatchedGrants matching_grants(const CommandGrants& grants, const CommandRequest& request);

// Decides a request. The app's own commands go by window ("main" its settings page's commands,
// "screen-pill" the pill's three), the shell's by the grants; a remote page gets nothing.
// A refusal is "Command {key} not found", as for a command that doesn't exist. An allowed own
// command comes with no entries.
Result<MatchedGrants> check_command(const CommandGrants& grants, const CommandRequest& request);

// The window that may invoke one of the app's own commands, or nothing for a name that isn't one.
std::optional<std::string_view> own_command_window(std::string_view command);

}  // namespace marn
