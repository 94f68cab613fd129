// Stand-ins for the command bodies that are not built yet: each answers that it isn't. A body's
// own file replaces its stand-in here when it lands.

#include "shell/commands.hpp"

namespace marn {
namespace {

Error not_built(const char* name) { return Error(std::string(name) + " isn't built yet"); }

}  // namespace

Result<Json> command_get_state(App& app, const AppState& state) {
  return not_built("get_state");
}

Result<Json> command_activity(App& app, const AppState& state, std::optional<std::uint64_t> n) {
  return not_built("activity");
}

Result<Json> command_answer_approval(App& app, const AppState& state, std::uint64_t id, bool allow) {
  return not_built("answer_approval");
}

Result<Json> command_pause(App& app, const AppState& state, std::optional<std::uint64_t> minutes) {
  return not_built("pause");
}

Result<Json> command_set_home_internet(App& app, const AppState& state, bool on) {
  return not_built("set_home_internet");
}

Result<Json> command_set_commands(App& app, const AppState& state, bool on) {
  return not_built("set_commands");
}

Result<Json> command_stop_commands(App& app, const AppState& state) {
  return not_built("stop_commands");
}

Result<Json> command_remove_folder(App& app, const AppState& state, const std::string& path) {
  return not_built("remove_folder");
}

Result<Json> command_set_folder_ask(App& app, const AppState& state, const std::string& path, const std::string& ask) {
  return not_built("set_folder_ask");
}

Result<Json> command_set_screen(App& app, const AppState& state, bool on) {
  return not_built("set_screen");
}

Result<Json> command_stop_screen(App& app, const AppState& state) {
  return not_built("stop_screen");
}

Result<Json> command_resume_screen(App& app, const AppState& state) {
  return not_built("resume_screen");
}

Result<Json> command_set_screen_ask(App& app, const AppState& state, bool ask) {
  return not_built("set_screen_ask");
}

Result<Json> command_set_screen_auto_hand_back(App& app, const AppState& state, std::optional<std::uint32_t> secs) {
  return not_built("set_screen_auto_hand_back");
}

Result<Json> command_request_screen_permissions(App& app, const AppState& state) {
  return not_built("request_screen_permissions");
}

Result<Json> command_open_privacy_pane(App& app, const std::string& which) {
  return not_built("open_privacy_pane");
}

Result<Json> command_screen_image(App& app, const AppState& state, const std::string& name) {
  return not_built("screen_image");
}

Result<Json> command_screen_pill(App& app, const AppState& state) {
  return not_built("screen_pill");
}

Result<Json> command_control_planes(App& app) {
  return not_built("control_planes");
}

Result<Json> command_set_control_plane(App& app, const AppState& state, const std::string& url) {
  return not_built("set_control_plane");
}

Result<Json> command_open_vantrel(App& app, const AppState& state) {
  return not_built("open_vantrel");
}

}  // namespace marn
