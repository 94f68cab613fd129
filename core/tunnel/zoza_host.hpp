#pragma once

// What the zoza and the tasks of its streams need of the app that hosts them: the settings store,
// the published status, the activity sink, the proxy's byte totals, and a few calls into screen
// control, the commands and the browser. Declared here so the tunnel never includes those
// subsystems; core/app's Services fills it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/async/flag.hpp"
#include "core/base/async/notify.hpp"
#include "core/base/async/task.hpp"
#include "core/base/async/watch.hpp"
#include "core/base/clock.hpp"
#include "core/base/durations.hpp"
#include "core/model/activity_log.hpp"
#include "core/model/settings_store.hpp"
#include "core/model/open_fail.hpp"
#include "core/model/views.hpp"
#include "core/model/zoza_status.hpp"

namespace marn {

// What keeps the zoza supervisor running, stops it or unlinks.
enum class ZozaCommand : std::uint8_t { run = 0, stop = 1, unlink = 2 };

// The running zoza supervisor: set when its task ends, and the command it follows.
struct ZozaTask {
  Flag ended;
  Watch<ZozaCommand> command{ZozaCommand::run};
};

// Shared by the connection and every stream's task; each field carries its own guard. Its
// settings store saves into `file`; the host applies the effects of a change.
class ZozaHost : public SettingsStore {
 public:
  ZozaHost(ActivityLog activity_log, Settings settings, std::shared_ptr<ZozaStore> file, Durations limits,
           const WallClock& wall_clock)
      : SettingsStore(std::move(settings), std::move(file)),
        activity(std::move(activity_log)),
        durations(limits),
        clock(wall_clock),
        status(ZozaStatus{}) {}

  const ActivityLog activity;
  // The time limits of the zoza and of every stream's service, fixed for the host's life.
  const Durations durations;
  // Where the recorded times and the pause's end are read; outlives the host.
  const WallClock& clock;
  // The zoza's status; written by the supervisor and the stream table, read by the app.
  const Watch<ZozaStatus> status;
  // The home-internet proxy's byte totals.
  std::atomic<std::uint64_t> bytes_up{0};
  std::atomic<std::uint64_t> bytes_down{0};

  // Screen control, when this computer has it.
  virtual bool has_screen() const = 0;
  // Bumped on every change of session or control state the box should see; none without screen.
  virtual std::optional<BumpReceiver> screen_changes() const = 0;
  // Screen control as the box sees it. Blocks while screen control answers.
  virtual ScreenView view_screen(bool ask) const = 0;
  // Ends the running screen session for `reason`. Blocks while the backend answers.
  virtual void end_screen(const std::string& reason) const = 0;
  // The gate of a screen OPEN; none when it may open.
  virtual std::optional<OpenRefusal> check_screen_open(const Settings& settings, std::uint64_t now_ms) const = 0;
  // Closes Yeb's browser, when there is one.
  virtual Task<void> close_browser() = 0;
};

}  // namespace marn
