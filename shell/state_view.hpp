#pragma once

// The one value everything the person sees is drawn from (the settings page, the tray's menu
// and title): built fresh from the core each time, owned by its caller, never stored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/core.hpp"
#include "core/app/settings_ops.hpp"
#include "core/commands/oversight.hpp"
#include "core/model/zoza_file.hpp"
#include "shell/update_state.hpp"

namespace marn {

struct FolderStateView {
  std::string path;
  AskMode ask = AskMode::once;
  std::vector<std::string> approved;
  bool missing = false;  // the path is not an existing folder now
};

struct ScreenStateView {
  bool on = false;
  std::optional<std::string> unsupported;
  bool available = false;
  std::optional<std::string> reason;
  bool ask = true;
  std::optional<std::string> session;  // the requester's display name while a session runs
  bool paused_by_person = false;
  std::optional<std::string> handed_over;
  bool waiting = false;
  std::optional<std::uint32_t> auto_hand_back_secs;
  PermissionStatus permissions;
  std::string stop_hint;
  std::string os;
};

struct StateView {
  bool paired = false;
  std::optional<std::string> box_name;
  std::string device_name;
  std::string state;  // "unpaired", "stopped", "connecting", "connected" or "revoked"
  std::optional<std::string> detail;
  bool home_internet = false;
  bool browser = false;
  bool browser_in_use = false;
  std::optional<std::string> browser_name;
  bool commands = false;
  std::vector<FolderStateView> folders;
  std::vector<RunningCommand> running;  // by id, smallest first
  std::vector<PendingApproval> approvals;  // in the order asked
  std::string shell;
  std::optional<std::uint64_t> paused_until;  // only while it lies in the future
  std::uint64_t active_streams = 0;
  std::string app_version;
  std::string control_plane;
  UpdateStatus update;
  ScreenStateView screen;
};

// Reads the core part by part, each under its own lock and released before the next, so a
// snapshot can mix states a moment apart but never holds two locks. Looks at the disk (the
// folders, the browser) and may ask the desktop backend: never on the runtime thread.
StateView state_snapshot(Core& core, const UpdateState& updates);

// get_state's answer: every key in its fixed order, absent texts and numbers as null.
nlohmann::ordered_json serialize_state_view(const StateView& view);
nlohmann::ordered_json serialize_screen_state(const ScreenStateView& screen);

}  // namespace marn
