#pragma once

// Screen control's shared state: sessions, who has control, the views and the OPEN gate. One per
// core, held by Services.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async/credit.hpp"
#include "core/base/async/watch.hpp"
#include "core/base/clock.hpp"
#include "core/base/durations.hpp"
#include "core/screen/desktop_backend.hpp"
#include "core/screen/screen_space.hpp"
#include "core/model/activity_log.hpp"
#include "core/screen/own_windows.hpp"
#include "core/model/zoza_file.hpp"
#include "core/model/views.hpp"
#include "core/model/open_fail.hpp"

namespace marn {

// The running screen session: whose it is and when the agent last acted in it.
struct ScreenSession {
  std::string by;  // the requester id
  std::uint64_t started_ms = 0;
  std::uint64_t last_ms = 0;  // the idle limit counts from here

  friend bool operator==(const ScreenSession&, const ScreenSession&) = default;
};

// All session and control state, behind ScreenControl's state lock.
struct ScreenState {
  std::string end_reason;  // of the last session that ended; empty until one has
  std::vector<MouseButton> held_buttons;
  std::vector<Key> held_keys;  // in press order
  std::optional<ScreenSession> session;
  std::optional<std::string> hand_over_note;
  std::map<std::string, ScreenSpace> last_space;  // by requester id
  std::uint64_t person_since_ms = 0;
  std::uint64_t ignore_input_until_ms = 0;
  std::uint64_t generation = 0;  // +1 at every session start and end
  std::uint32_t waiters = 0;     // requests waiting for the person to hand control back
  bool person_has_control = false;
};

// The window's, the tray's and the overlays' view of screen control.
struct SessionView {
  std::optional<ScreenSession> session;
  std::optional<std::string> hand_over_note;  // only while the person has control
  std::optional<std::uint32_t> auto_hand_back_secs;
  bool person_has_control = false;
  bool waiting = false;  // the person has control and a request waits for it

  friend bool operator==(const SessionView&, const SessionView&) = default;
};

// The one shared record of screen control, one per core, held through a shared_ptr by Services
// and the shell. Every member is safe from any thread. The state lock is held only for short
// copies and updates, never across a wait, a watch bump, an activity append or a backend call;
// only the input-watch slot is ever taken after it, and only once it is released.
class ScreenControl {
 public:
  ScreenControl(ActivityLog activity, std::filesystem::path screens, std::shared_ptr<DesktopBackend> desktop,
                Durations durations = {}, const WallClock& clock = system_wall_clock());
  ScreenControl(const ScreenControl&) = delete;
  ScreenControl& operator=(const ScreenControl&) = delete;

  const ActivityLog& activity() const { return activity_; }
  // The graces, the idle limit and the polls of a session; fixed for the life of the record.
  const Durations& limits() const { return durations_; }
  // The session's times and the graces' ends; outlives the record.
  const WallClock& clock() const { return clock_; }
  // The screenshot folder, {data folder}/screens.
  const std::filesystem::path& screens() const { return screens_; }

  // +1 after every change of session or control state that the app or the box should see.
  const Bump& screen_changed() const { return screen_changed_; }
  // The control epoch: +1 when a session ends and whenever control passes to the person.
  // Handing control back to the agent does not move it.
  const Bump& control_changed() const { return control_changed_; }

  // A handle to the current desktop backend.
  std::shared_ptr<DesktopBackend> desktop() const;
  void set_desktop(std::shared_ptr<DesktopBackend> desktop);

  // The app's own windows, registered by the shell after start-up; null before.
  std::shared_ptr<OwnWindows> own_windows() const;
  void set_own_windows(std::shared_ptr<OwnWindows> windows);

  // screenAutoHandBackSecs × 1000; 0 means control never goes back to the agent by itself.
  std::uint64_t auto_hand_back_ms() const { return auto_hand_back_ms_.load(); }
  // Exchanges the value in; a different old value bumps screen_changed. True when it differed.
  bool set_auto_hand_back_ms(std::uint64_t ms);

  // Runs `fn(ScreenState&)` under the state lock and gives back its result. `fn` must be short
  // and must not wait, bump, record activity or call the backend.
  template <class F>
  auto with_state(F&& fn) {
    std::lock_guard lock(state_mu_);
    return fn(state_);
  }
  template <class F>
  auto with_state(F&& fn) const {
    std::lock_guard lock(state_mu_);
    return fn(static_cast<const ScreenState&>(state_));
  }

  // Replaces the running person-input watch; the old one is dropped (which stops it) outside
  // the slot's lock.
  void set_input_watch(std::unique_ptr<InputWatch> watch);
  // Installs `watch` only while the state's generation is still `generation` (the session it
  // was started for runs on); otherwise leaves it in `watch` for the caller to drop. A session
  // that ends clears the slot after moving the generation, so a late watch is never left behind.
  bool install_input_watch(std::unique_ptr<InputWatch>& watch, std::uint64_t generation);
  bool has_input_watch() const;

  // Lets one screen request at a time run past the gates: take 1 to hold it, add 1 to let go.
  const Credit& action_lock() const { return action_lock_; }

 private:
  ActivityLog activity_;
  const Durations durations_;
  const WallClock& clock_;
  std::filesystem::path screens_;
  Bump screen_changed_;
  Bump control_changed_;
  mutable std::shared_mutex desktop_mu_;
  std::shared_ptr<DesktopBackend> desktop_;
  mutable std::mutex state_mu_;
  ScreenState state_;
  Credit action_lock_{1};
  mutable std::shared_mutex own_windows_mu_;
  std::shared_ptr<OwnWindows> own_windows_;
  mutable std::mutex input_watch_mu_;
  std::unique_ptr<InputWatch> input_watch_;
  std::atomic<std::uint64_t> auto_hand_back_ms_{0};
};

// Ends the session, if any, with `reason`; safe without one. Always moves the control epoch and
// the generation, forgets every requester's screenshot geometry, releases whatever actions left
// held (buttons first, then keys last pressed first) and stops the input watch. Only when a
// session ran: records "session_ended" and bumps screen_changed. Blocks while the backend
// releases held input; never fails.
void end_screen_session(ScreenControl& screen, std::string_view reason);

// The person touched the mouse or keyboard (called on the watch thread through the person-input
// hook). Takes control for the person when a session runs and the input is not one to ignore.
void on_person_input(ScreenControl& screen);

// The current control epoch.
std::uint64_t control_epoch(const ScreenControl& screen);

// A copy of the requester's last screenshot geometry.
std::optional<ScreenSpace> last_space(const ScreenControl& screen, std::string_view by);

SessionView session_view(const ScreenControl& screen);

// Screen control as the box sees it. Asks the backend (may block: blocking pool).
ScreenView screen_view(const ScreenControl& screen, bool ask);

// The gate of screen control: paused first, then the screen tier. None when open.
std::optional<OpenRefusal> screen_open_check(const Settings& settings, std::uint64_t now_ms);

// The names of missing permissions, "Screen Recording" then "Accessibility"; can't tell counts
// as granted.
std::vector<std::string> missing_permissions(const DesktopPermissions& permissions);

// The reason when present, else "screen control isn't available".
std::string unavailable_reason(const std::optional<std::string>& reason);

// The owner is present and equal to `by`, byte for byte.
bool is_session_owner(const std::optional<std::string>& owner, std::string_view by);

// How the person stops screen control.
std::string_view stop_hint();

}  // namespace marn
