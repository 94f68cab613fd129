#include "core/screen/screen_control.hpp"

#include <utility>

#include "core/base/clock.hpp"
#include "core/screen/display_views.hpp"

namespace marn {

ScreenControl::ScreenControl(ActivityLog activity, std::filesystem::path screens,
                             std::shared_ptr<DesktopBackend> desktop, Durations durations, const WallClock& clock)
    : activity_(std::move(activity)),
      durations_(durations),
      clock_(clock),
      screens_(std::move(screens)),
      desktop_(std::move(desktop)) {}

std::shared_ptr<DesktopBackend> ScreenControl::desktop() const {
  std::shared_lock lock(desktop_mu_);
  return desktop_;
}

void ScreenControl::set_desktop(std::shared_ptr<DesktopBackend> desktop) {
  std::unique_lock lock(desktop_mu_);
  desktop_.swap(desktop);
}

std::shared_ptr<OwnWindows> ScreenControl::own_windows() const {
  std::shared_lock lock(own_windows_mu_);
  return own_windows_;
}

void ScreenControl::set_own_windows(std::shared_ptr<OwnWindows> windows) {
  std::unique_lock lock(own_windows_mu_);
  own_windows_.swap(windows);
}

bool ScreenControl::set_auto_hand_back_ms(std::uint64_t ms) {
  if (auto_hand_back_ms_.exchange(ms) == ms) return false;
  screen_changed_.bump();
  return true;
}

void ScreenControl::set_input_watch(std::unique_ptr<InputWatch> watch) {
  {
    std::lock_guard lock(input_watch_mu_);
    input_watch_.swap(watch);
  }
  // `watch` now holds the old one; stopping it joins its thread, which may take the state lock.
}

bool ScreenControl::install_input_watch(std::unique_ptr<InputWatch>& watch, std::uint64_t generation) {
  std::unique_ptr<InputWatch> old;
  {
    std::lock_guard lock(input_watch_mu_);
    // Nothing takes the slot's lock while holding the state lock, so this order is safe.
    const bool current = with_state([&](const ScreenState& s) { return s.generation == generation; });
    if (!current) return false;
    old = std::exchange(input_watch_, std::move(watch));
  }
  return true;  // `old` is dropped here, outside the slot's lock
}

bool ScreenControl::has_input_watch() const {
  std::lock_guard lock(input_watch_mu_);
  return input_watch_ != nullptr;
}

void end_screen_session(ScreenControl& screen, std::string_view reason) {
  struct Ended {
    std::optional<std::string> by;
    std::vector<MouseButton> buttons;
    std::vector<Key> keys;
  };
  Ended ended = screen.with_state([&](ScreenState& s) {
    Ended e;
    if (s.session) {
      e.by = s.session->by;
      s.end_reason = std::string(reason);
    }
    s.session.reset();
    s.person_has_control = false;
    s.hand_over_note.reset();
    ++s.generation;
    s.last_space.clear();
    e.buttons = std::exchange(s.held_buttons, {});
    e.keys = std::exchange(s.held_keys, {});
    return e;
  });

  // Actions and pauses in progress see the epoch move and stop.
  screen.control_changed().bump();

  if (!ended.buttons.empty() || !ended.keys.empty()) {
    std::vector<InputStep> steps;
    steps.reserve(ended.buttons.size() + ended.keys.size());
    for (auto b : ended.buttons) steps.emplace_back(std::in_place_type<ButtonStep>, b, Direction::release);
    for (auto k = ended.keys.rbegin(); k != ended.keys.rend(); ++k) {
      steps.emplace_back(std::in_place_type<KeyStep>, *k, Direction::release);
    }
    if (auto desktop = screen.desktop()) {
      // The session is over whatever the backend says; a failed release can't be retried here.
      (void)desktop->input(std::move(steps));
    }
  }

  screen.set_input_watch(nullptr);

  if (ended.by) {
    record_activity(screen.activity(),
                    activity::Screen{"session_ended", *ended.by, std::string(reason), std::nullopt});
    screen.screen_changed().bump();
  }
}

void on_person_input(ScreenControl& screen) {
  const std::uint64_t now = screen.clock().now_ms();
  // The requester of the session whose control passed to the person, if it did just now.
  std::optional<std::string> took_over = screen.with_state([&](ScreenState& s) -> std::optional<std::string> {
    if (!s.session || now < s.ignore_input_until_ms) return std::nullopt;
    s.person_since_ms = now;
    if (s.person_has_control) return std::nullopt;
    s.person_has_control = true;
    s.hand_over_note.reset();
    // The person's moves must not become drags of a button the agent still holds.
    s.held_buttons.clear();
    s.held_keys.clear();
    return s.session->by;
  });
  if (!took_over) return;
  if (auto desktop = screen.desktop()) desktop->interrupt_input();
  screen.control_changed().bump();
  record_activity(screen.activity(),
                  activity::Screen{"paused", *took_over, "you took over (mouse or keyboard)", std::nullopt});
  screen.screen_changed().bump();
}

std::uint64_t control_epoch(const ScreenControl& screen) { return screen.control_changed().count(); }

std::optional<ScreenSpace> last_space(const ScreenControl& screen, std::string_view by) {
  return screen.with_state([&](const ScreenState& s) -> std::optional<ScreenSpace> {
    auto it = s.last_space.find(std::string(by));
    if (it == s.last_space.end()) return std::nullopt;
    return it->second;
  });
}

SessionView session_view(const ScreenControl& screen) {
  const std::uint64_t hand_back_ms = screen.auto_hand_back_ms();
  SessionView view = screen.with_state([](const ScreenState& s) {
    SessionView v;
    v.session = s.session;
    if (s.person_has_control) v.hand_over_note = s.hand_over_note;
    v.person_has_control = s.person_has_control;
    v.waiting = s.person_has_control && s.waiters > 0;
    return v;
  });
  if (hand_back_ms != 0) {
    const std::uint64_t secs = hand_back_ms / 1000;
    view.auto_hand_back_secs = secs > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(secs);
  }
  return view;
}

ScreenView screen_view(const ScreenControl& screen, bool ask) {
  ScreenView view;
  auto desktop = screen.desktop();
  if (desktop) {
    if (auto why = desktop->unsupported()) {
      view.reason = std::move(*why);
    } else {
      const auto missing = missing_permissions(desktop->permissions());
      if (!missing.empty()) {
        std::string names = missing[0];
        for (std::size_t i = 1; i < missing.size(); ++i) names += " and " + missing[i];
        view.reason = "macOS hasn't given Vantrel Marn " + names +
                      " permission on the computer, so screen control can't work. The person can grant it "
                      "in Vantrel Marn (Screen control → Open System Settings). Unsigned test builds lose it "
                      "after every update.";
      } else if (auto displays = desktop->displays()) {
        view.displays = display_views(*displays);
      }
      // A display list that can't be read leaves screen control available with no displays.
    }
  } else {
    view.reason = unavailable_reason(std::nullopt);
  }
  const SessionView session = session_view(screen);
  view.available = !view.reason.has_value();
  view.ask = ask;
  if (session.session) view.session = session.session->by;
  view.paused_by_person = session.person_has_control;
  view.handed_over = session.hand_over_note.has_value();
  view.waiting_for_control = session.waiting;
  return view;
}

std::optional<OpenRefusal> screen_open_check(const Settings& settings, std::uint64_t now_ms) {
  if (settings.paused_until && now_ms < *settings.paused_until) {
    return open_fail(OpenFailReason::paused, "Marn is paused on the computer");
  }
  if (!settings.tiers.screen) {
    return open_fail(OpenFailReason::switched_off,
                     "Screen control is switched off on the computer (only the person there can turn it on)");
  }
  return std::nullopt;
}

std::vector<std::string> missing_permissions(const DesktopPermissions& permissions) {
  std::vector<std::string> out;
  if (permissions.screen_recording == PermissionState::missing) out.emplace_back("Screen Recording");
  if (permissions.accessibility == PermissionState::missing) out.emplace_back("Accessibility");
  return out;
}

std::string unavailable_reason(const std::optional<std::string>& reason) {
  return reason ? *reason : std::string("screen control isn't available");
}

bool is_session_owner(const std::optional<std::string>& owner, std::string_view by) {
  return owner && *owner == by;
}

std::string_view stop_hint() { return "Stop any time with the Stop button, the menu bar, or Ctrl+Alt+Shift+S."; }

}  // namespace marn
