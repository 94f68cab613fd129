#include "shell/state_view.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <variant>

#include "core/app/control_plane_core.hpp"
#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/screen/screen_control.hpp"

namespace marn {

namespace {

using OJson = nlohmann::ordered_json;

template <class T>
OJson or_null(const std::optional<T>& value) {
  return value ? OJson(*value) : OJson(nullptr);
}

struct StatusWord {
  std::string word;
  std::optional<std::string> detail;
};

StatusWord status_word(const ZozaState& state, bool paired) {
  return std::visit(
      [&](const auto& s) -> StatusWord {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, zoza_state::Idle>) return {paired ? "stopped" : "unpaired", {}};
        else if constexpr (std::is_same_v<S, zoza_state::Connecting>) return {"connecting", s.last_error};
        else if constexpr (std::is_same_v<S, zoza_state::Connected>) return {"connected", {}};
        else if constexpr (std::is_same_v<S, zoza_state::Revoked>) return {"revoked", {}};
        else return {"stopped", {}};
      },
      state);
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

ScreenStateView screen_part(Core& core, const Settings& settings) {
  ScreenStateView out;
  out.on = settings.tiers.screen;
  out.ask = settings.screen_ask;
  out.auto_hand_back_secs = settings.screen_auto_hand_back_secs;
  out.stop_hint = std::string(stop_hint());
  out.os = std::string(kOs);
  const auto& screen = core.services->screen;
  if (!screen) {
    // The headless core has no desktop: screen control is simply unavailable.
    out.reason = unavailable_reason(std::nullopt);
    return out;
  }
  auto view = screen_view(*screen, settings.screen_ask);
  out.available = view.available;
  out.reason = view.reason;
  auto session = session_view(*screen);
  if (session.session) out.session = requester_name(session.session->by);
  out.paused_by_person = session.person_has_control;
  out.handed_over = session.hand_over_note;
  out.waiting = session.waiting;
  if (auto desktop = screen->desktop()) out.unsupported = desktop->unsupported();
  if (auto permissions = screen_permissions(core)) out.permissions = *permissions;
  return out;
}

}  // namespace

StateView state_snapshot(Core& core, const UpdateState& updates) {
  StateView v;
  Services& services = *core.services;

  const ZozaStatus zoza = services.status.get();
  v.active_streams = zoza.active_streams;
  v.browser_in_use = zoza.browser_streams != 0;

  const Settings settings = services.settings_snapshot();
  v.home_internet = settings.tiers.home_internet;
  v.browser = settings.tiers.browser;
  v.commands = settings.tiers.commands;

  const auto pairing = current_pairing(core);
  v.paired = pairing.has_value();
  if (pairing) v.box_name = pairing->box_name;
  auto word = status_word(zoza.state, v.paired);
  v.state = std::move(word.word);
  v.detail = std::move(word.detail);

  const auto named = current_pairing(core);
  v.device_name = named && named->device_name ? *named->device_name : core.device_name;

  if (services.browser) {
    if (auto chrome = services.browser->find_chrome()) v.browser_name = chrome->name;
  }

  v.folders.reserve(settings.folders.size());
  for (const auto& folder : settings.folders) {
    v.folders.push_back(FolderStateView{folder.path, folder.ask, folder.approved_programs, !is_folder(folder.path)});
  }

  v.running = services.oversight.running_views();
  std::stable_sort(v.running.begin(), v.running.end(),
                   [](const RunningCommand& a, const RunningCommand& b) { return a.id < b.id; });

  v.approvals = services.oversight.approval_views();

  if (settings.paused_until && *settings.paused_until > core.environment.clock->now_ms()) {
    v.paused_until = settings.paused_until;
  }

  const auto& linked = named ? named : pairing;
  v.control_plane = linked && !linked->api_base.empty() ? linked->api_base : control_plane_base(core);

  v.update = updates.status();

  v.screen = screen_part(core, settings);

  v.shell = "sh";
  v.app_version = std::string(kAppVersion);
  return v;
}

OJson serialize_screen_state(const ScreenStateView& s) {
  OJson out = OJson::object();
  out["on"] = s.on;
  out["unsupported"] = or_null(s.unsupported);
  out["available"] = s.available;
  out["reason"] = or_null(s.reason);
  out["ask"] = s.ask;
  out["session"] = or_null(s.session);
  out["pausedByPerson"] = s.paused_by_person;
  out["handedOver"] = or_null(s.handed_over);
  out["waiting"] = s.waiting;
  out["autoHandBackSecs"] = or_null(s.auto_hand_back_secs);
  out["permissions"] = permission_status_json(s.permissions);
  out["stopHint"] = s.stop_hint;
  out["os"] = s.os;
  return out;
}

OJson serialize_state_view(const StateView& v) {
  OJson out = OJson::object();
  out["paired"] = v.paired;
  out["boxName"] = or_null(v.box_name);
  out["deviceName"] = v.device_name;
  out["state"] = v.state;
  out["detail"] = or_null(v.detail);
  out["homeInternet"] = v.home_internet;
  out["browser"] = v.browser;
  out["browserInUse"] = v.browser_in_use;
  out["browserName"] = or_null(v.browser_name);
  out["commands"] = v.commands;
  OJson folders = OJson::array();
  for (const auto& f : v.folders) {
    OJson row = OJson::object();
    row["path"] = f.path;
    row["ask"] = std::string(ask_mode_text(f.ask));
    row["approved"] = f.approved;
    row["missing"] = f.missing;
    folders.push_back(std::move(row));
  }
  out["folders"] = std::move(folders);
  OJson running = OJson::array();
  for (const auto& r : v.running) {
    OJson row = OJson::object();
    row["id"] = r.id;
    row["command"] = r.command;
    row["cwd"] = r.cwd;
    row["by"] = r.by;
    row["startedMs"] = r.started_ms;
    running.push_back(std::move(row));
  }
  out["running"] = std::move(running);
  OJson approvals = OJson::array();
  for (const auto& a : v.approvals) {
    OJson row = OJson::object();
    row["id"] = a.id;
    row["kind"] = a.kind;
    row["title"] = a.title;
    row["detail"] = a.detail;
    row["by"] = a.by;
    row["folder"] = or_null(a.folder);
    row["note"] = or_null(a.note);
    row["askedAtMs"] = a.asked_at_ms;
    approvals.push_back(std::move(row));
  }
  out["approvals"] = std::move(approvals);
  out["shell"] = v.shell;
  out["pausedUntil"] = or_null(v.paused_until);
  out["activeStreams"] = v.active_streams;
  out["appVersion"] = v.app_version;
  out["controlPlane"] = v.control_plane;
  out["update"] = serialize_update_status(v.update);
  out["screen"] = serialize_screen_state(v.screen);
  return out;
}

}  // namespace marn
