// Command bodies for the bridge's tests: each records that it ran, with the arguments the
// bridge handed it, and answers them back, so the tests see exactly what the bridge decoded.

#include "shell/tests/echo_commands.hpp"

#include <mutex>

namespace marn {
namespace {

std::mutex calls_mu;
std::vector<EchoCall> calls;

Json echo(std::string name, Json args) {
  std::lock_guard lock(calls_mu);
  calls.push_back(EchoCall{name, args});
  return Json{{"command", std::move(name)}, {"args", std::move(args)}};
}

Json opt(const auto& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::vector<EchoCall> echo_calls() {
  std::lock_guard lock(calls_mu);
  return calls;
}

void clear_echo_calls() {
  std::lock_guard lock(calls_mu);
  calls.clear();
}

Result<Json> command_get_state(App& app, const AppState& state) {
  return echo("get_state", Json::object());
}

Result<Json> command_activity(App& app, const AppState& state, std::optional<std::uint64_t> n) {
  return echo("activity", Json::object({{"n", opt(n)}}));
}

Result<Json> command_answer_approval(App& app, const AppState& state, std::uint64_t id, bool allow) {
  return echo("answer_approval", Json::object({{"id", id}, {"allow", allow}}));
}

Result<Json> command_pause(App& app, const AppState& state, std::optional<std::uint64_t> minutes) {
  return echo("pause", Json::object({{"minutes", opt(minutes)}}));
}

Result<Json> command_set_home_internet(App& app, const AppState& state, bool on) {
  return echo("set_home_internet", Json::object({{"on", on}}));
}

Result<Json> command_set_commands(App& app, const AppState& state, bool on) {
  return echo("set_commands", Json::object({{"on", on}}));
}

Result<Json> command_stop_commands(App& app, const AppState& state) {
  return echo("stop_commands", Json::object());
}

Result<Json> command_remove_folder(App& app, const AppState& state, const std::string& path) {
  return echo("remove_folder", Json::object({{"path", path}}));
}

Result<Json> command_set_folder_ask(App& app, const AppState& state, const std::string& path, const std::string& ask) {
  return echo("set_folder_ask", Json::object({{"path", path}, {"ask", ask}}));
}

Result<Json> command_set_screen(App& app, const AppState& state, bool on) {
  return echo("set_screen", Json::object({{"on", on}}));
}

Result<Json> command_stop_screen(App& app, const AppState& state) {
  return echo("stop_screen", Json::object());
}

Result<Json> command_resume_screen(App& app, const AppState& state) {
  return echo("resume_screen", Json::object());
}

Result<Json> command_set_screen_ask(App& app, const AppState& state, bool ask) {
  return echo("set_screen_ask", Json::object({{"ask", ask}}));
}

Result<Json> command_set_screen_auto_hand_back(App& app, const AppState& state, std::optional<std::uint32_t> secs) {
  return echo("set_screen_auto_hand_back", Json::object({{"secs", opt(secs)}}));
}

Result<Json> command_request_screen_permissions(App& app, const AppState& state) {
  return echo("request_screen_permissions", Json::object());
}

Result<Json> command_open_privacy_pane(App& app, const std::string& which) {
  return echo("open_privacy_pane", Json::object({{"which", which}}));
}

Result<Json> command_screen_image(App& app, const AppState& state, const std::string& name) {
  return echo("screen_image", Json::object({{"name", name}}));
}

Result<Json> command_screen_pill(App& app, const AppState& state) {
  return echo("screen_pill", Json::object());
}

Result<Json> command_relaunch(App& app) {
  return echo("relaunch", Json::object());
}

Result<Json> command_control_planes(App& app) {
  return echo("control_planes", Json::object());
}

Result<Json> command_set_control_plane(App& app, const AppState& state, const std::string& url) {
  return echo("set_control_plane", Json::object({{"url", url}}));
}

Result<Json> command_open_vantrel(App& app, const AppState& state) {
  return echo("open_vantrel", Json::object());
}

Task<Result<Json>> command_set_browser(App& app, StatePtr state, bool on) {
  co_return echo("set_browser", Json::object({{"on", on}}));
}

Task<Result<Json>> command_open_browser(App& app, StatePtr state) {
  co_return echo("open_browser", Json::object());
}

Task<Result<Json>> command_forget_browser(App& app, StatePtr state) {
  co_return echo("forget_browser", Json::object());
}

Task<Result<Json>> command_add_folder(App& app, StatePtr state) {
  co_return echo("add_folder", Json::object());
}

Task<Result<Json>> command_start_pairing(App& app, StatePtr state) {
  co_return echo("start_pairing", Json::object());
}

Task<Result<Json>> command_unlink(App& app, StatePtr state) {
  co_return echo("unlink", Json::object());
}

Task<Result<Json>> command_check_updates(App& app, StatePtr state) {
  co_return echo("check_updates", Json::object());
}

Task<Result<Json>> command_restart_to_update(App& app, StatePtr state) {
  co_return echo("restart_to_update", Json::object());
}

}  // namespace marn
