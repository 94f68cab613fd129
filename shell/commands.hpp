#pragma once

// The work of each page command, after the bridge has taken its arguments. A body answers a JSON
// value (null when it has nothing to return) or an Error, whose full text rejects the call.
// Sync bodies run on the main thread; async ones on the runtime, holding the state they need.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "shell/app.hpp"

namespace marn {

using Json = nlohmann::ordered_json;  // answers keep the order their records declare
using StatePtr = std::shared_ptr<const AppState>;

// Sync commands.
Result<Json> command_get_state(App& app, const AppState& state);
Result<Json> command_activity(App& app, const AppState& state, std::optional<std::uint64_t> n);
Result<Json> command_answer_approval(App& app, const AppState& state, std::uint64_t id, bool allow);
Result<Json> command_pause(App& app, const AppState& state, std::optional<std::uint64_t> minutes);
Result<Json> command_set_home_internet(App& app, const AppState& state, bool on);
Result<Json> command_set_commands(App& app, const AppState& state, bool on);
Result<Json> command_stop_commands(App& app, const AppState& state);
Result<Json> command_remove_folder(App& app, const AppState& state, const std::string& path);
Result<Json> command_set_folder_ask(App& app, const AppState& state, const std::string& path,
                                    const std::string& ask);
Result<Json> command_set_screen(App& app, const AppState& state, bool on);
Result<Json> command_stop_screen(App& app, const AppState& state);
Result<Json> command_resume_screen(App& app, const AppState& state);
Result<Json> command_set_screen_ask(App& app, const AppState& state, bool ask);
Result<Json> command_set_screen_auto_hand_back(App& app, const AppState& state,
                                               std::optional<std::uint32_t> secs);
Result<Json> command_request_screen_permissions(App& app, const AppState& state);
Result<Json> command_open_privacy_pane(App& app, const std::string& which);
Result<Json> command_screen_image(App& app, const AppState& state, const std::string& name);
Result<Json> command_screen_pill(App& app, const AppState& state);
Result<Json> command_relaunch(App& app);  // never returns when the restart succeeds
Result<Json> command_control_planes(App& app);
Result<Json> command_set_control_plane(App& app, const AppState& state, const std::string& url);
Result<Json> command_open_vantrel(App& app, const AppState& state);

// Async commands.
Task<Result<Json>> command_set_browser(App& app, StatePtr state, bool on);
Task<Result<Json>> command_open_browser(App& app, StatePtr state);
Task<Result<Json>> command_forget_browser(App& app, StatePtr state);
Task<Result<Json>> command_add_folder(App& app, StatePtr state);
Task<Result<Json>> command_start_pairing(App& app, StatePtr state);
Task<Result<Json>> command_unlink(App& app, StatePtr state);
Task<Result<Json>> command_check_updates(App& app, StatePtr state);
Task<Result<Json>> command_restart_to_update(App& app, StatePtr state);

}  // namespace marn
