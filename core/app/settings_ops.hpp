#pragma once

// The operations by which the person changes what the box may do: the four tiers, the pause,
// the allowed folders and their ask modes, screen control's question and hand-back time, and
// the screen permissions view. The shell's UI commands and tray entries call them.
//
// Every change goes through the settings store's rule (core/model/settings_store.hpp): the live
// settings are changed and copied; zoza.json is saved; Services applies the change's effects
// (the hand-back time, commands stopped, the screen session ended); the settings notification
// wakes the connection, which tells the box; then the operation records the activity and runs
// its own follow-up. When the save fails:
// - a change that takes something away (a tier off, a pause, a folder removed or asked more
//   often, the screen question on, the hand-back time cleared or made longer) still takes full
//   effect, since leaving the box its old powers because a disk is full would be worse; the
//   save's error is returned afterwards;
// - a change that grants something is undone in the live copy and nobody is told; the save's
//   error is returned.
// Two changes at the same time both end up in zoza.json (saves are ordered by the change's
// version).
//
// The synchronous operations block on file I/O (and, to end a screen session, on the desktop
// backend); they run on the shell's main thread or the blocking pool, never on the runtime
// thread. The two browser operations are tasks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/async/blocking.hpp"
#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/app/core.hpp"
#include "core/model/zoza_file.hpp"

namespace marn {

// What the window shows about the permissions screen control needs.
struct PermissionStatus {
  bool applies = false;            // the backend can tell the permissions on this platform
  bool screen_recording = true;    // granted, or can't tell
  bool accessibility = true;       // granted, or can't tell
  bool reset_by_update = false;    // missing although granted under another app version
  std::optional<std::string> granted_on;  // the app version both were last seen granted on

  friend bool operator==(const PermissionStatus&, const PermissionStatus&) = default;
};

// {"applies", "screenRecording", "accessibility", "resetByUpdate", "grantedOn"} in this order;
// an absent grantedOn is null.
nlohmann::ordered_json permission_status_json(const PermissionStatus& status);

// Allows the folder `chosen` (as the folder picker handed it): made canonical, with ask mode
// "once" and nothing remembered, replacing an entry of the same path, at the end of the list.
// Refusals: "{chosen}: {system error}"; "{chosen} isn't a folder"; "a whole drive is too much;
// pick a project folder"; "your whole home folder is too much; pick a project folder inside it";
// "{folder} holds Vantrel Marn's own settings; pick a project folder inside it" (the box must
// never reach the file that holds its own permissions).
Result<AllowedFolder> add_allowed_folder(Core& core, std::string_view chosen);

// Removes every folder whose path equals `path` byte for byte. None listed: zoza.json is still
// saved and the box told, and then "{path} isn't an allowed folder".
Result<void> remove_allowed_folder(Core& core, std::string_view path);

// The mode an ask word of the window names: "every", "always", "ask_every_time"; "once",
// "ask_once"; "never", "never_ask" (exact texts). None for any other word.
std::optional<AskMode> ask_mode_of_word(std::string_view word);

// Sets the ask mode of the first folder whose path equals `path`, forgetting its remembered
// programs and delete approval. "every, once or never" for an unknown word and "{path} isn't an
// allowed folder" for an unknown path, both changing nothing.
Result<void> set_folder_ask(Core& core, std::string_view path, std::string_view ask_word);

Result<void> set_home_internet_tier(Core& core, bool on);

// Off also stops every running command and answers every pending question no.
Result<void> set_commands_tier(Core& core, bool on);

// On is refused with the backend's reason when screen control can't work on this desktop. Off
// also ends the screen session ("screen control turned off").
Result<void> set_screen_tier(Core& core, bool on);

// Ends the screen session ("stopped by you"), then switches screen control off when it is on.
Result<void> stop_screen_control(Core& core);

// With minutes (1 or more), pauses until now + minutes and ends the screen session ("Marn
// paused"); the end saturates instead of wrapping. Without, the pause ends now. 0 minutes is
// refused like any value that isn't a whole number of minutes.
Result<void> pause_zoza(Core& core, std::optional<std::uint64_t> minutes);

// The minutes argument of the window's pause command: null resumes; a whole number from 1 up
// pauses (a huge one saturates). Anything else: "the pause must be a whole number of minutes,
// at least 1".
Result<std::optional<std::uint64_t>> pause_minutes_from_json(const JsonValue& value);

// None or 0 clears the hand-back time; any other value is kept within 5 to 600 seconds.
Result<void> set_screen_auto_hand_back(Core& core, std::optional<std::uint64_t> secs);

// Whether a screen session needs the person's yes first.
Result<void> set_screen_ask(Core& core, bool ask);

// On needs a Chrome-family browser ("Yeb's browser needs Google Chrome. Install it from ...,
// then turn this on again." otherwise) and then opens Yeb's browser, giving the launch's result
// (a failed launch leaves the tier on). Off closes Yeb's browser. Looks for the browser on
// `pool`.
Task<Result<void>> set_browser_tier(std::shared_ptr<Core> core, BlockingPool& pool, bool on);

// Opens Yeb's browser for the person; "turn on Yeb's browser first" while its tier is off.
Task<Result<void>> open_agent_browser(std::shared_ptr<Core> core);

// Asks the backend for the permissions. When both are granted for the first time under this
// version, stores the version in zoza.json (a failed save is dropped); the view shows the
// version read before that, so the new one shows from the next call on. Without a desktop
// backend (the headless program), the error is screen control's unavailable reason.
Result<PermissionStatus> screen_permissions(Core& core);

}  // namespace marn
