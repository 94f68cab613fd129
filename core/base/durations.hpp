#pragma once

// Every time limit and interval of the system in one record. Core/base; the core keeps its copy
// for its life, and tests fill a shorter one when they make the core or the object under test.

#include <array>
#include <chrono>

namespace marn {

// Every time limit and interval of the system, in one place, so that tests can shorten them.
// The record is fixed for the life of whatever holds it: each object keeps the copy (or a
// reference to the core's) it was made with. Add a field here (and to kDurationFields) for each
// new limit; give it its real value.
struct Durations {
  // Zoza to the box.
  // TCP, TLS and WebSocket handshake.
  std::chrono::milliseconds connect = std::chrono::seconds{20};
  // Keep-alive tick.
  std::chrono::milliseconds ping_interval = std::chrono::seconds{20};
  // No message for this long: the connection is dead.
  std::chrono::milliseconds silence_limit = std::chrono::seconds{50};
  // First reconnect delay, doubled each failure.
  std::chrono::milliseconds backoff_first = std::chrono::seconds{1};
  // The longest reconnect delay (before jitter).
  std::chrono::milliseconds backoff_max = std::chrono::seconds{60};
  // A connection that lived this long resets the back-off.
  std::chrono::milliseconds backoff_reset_after = std::chrono::seconds{30};
  // A send that makes no progress this long ends the connection.
  std::chrono::milliseconds send_stall = std::chrono::seconds{20};
  // Waiting for the zoza task to end on stop or unlink.
  std::chrono::milliseconds stop_zoza = std::chrono::seconds{5};
  // A connection that ended waits this long for its writer to send what is queued.
  std::chrono::milliseconds writer_drain = std::chrono::seconds{2};

  // Services.
  // A stream's first request must arrive within this.
  std::chrono::milliseconds first_request = std::chrono::seconds{30};
  // No answer from the person within this counts as no.
  std::chrono::milliseconds approval = std::chrono::seconds{180};
  // The home-internet proxy reaching its destination (each address tried).
  std::chrono::milliseconds proxy_connect = std::chrono::seconds{10};
  // The home-internet proxy looking up its destination's name.
  std::chrono::milliseconds proxy_lookup = std::chrono::seconds{10};
  // After a command ended, how long its output may still take to arrive (a job that left its
  // group can hold the pipes open for ever).
  std::chrono::milliseconds output_drain = std::chrono::seconds{3};

  // Yeb's browser.
  // Chrome started by the app must answer over DevTools within this.
  std::chrono::milliseconds browser_start = std::chrono::seconds{30};
  // How often a start looks whether Chrome answers or has exited.
  std::chrono::milliseconds browser_poll = std::chrono::milliseconds{200};
  // The whole DevTools version request (connect, request, answer and body).
  std::chrono::milliseconds devtools_request = std::chrono::seconds{3};
  // Closing: the browser's answer to Browser.close, then the held process's exit.
  std::chrono::milliseconds browser_close_answer = std::chrono::seconds{2};
  std::chrono::milliseconds browser_close_exit = std::chrono::seconds{2};
  // A browser this run didn't start, asked to quit before a start of its own, must be gone
  // within this; the start goes ahead either way.
  std::chrono::milliseconds browser_quit = std::chrono::seconds{5};
  // A browser stream reaching Chrome's DevTools socket.
  std::chrono::milliseconds browser_connect = std::chrono::seconds{10};
  // The presence label's task waits this long after its removals before it closes.
  std::chrono::milliseconds pill_removal = std::chrono::milliseconds{300};
  // Screen control.
  // A session ends this long after the agent's last request.
  std::chrono::milliseconds screen_idle = std::chrono::seconds{120};
  // The person's input is ignored this long after they approved a session (their click).
  std::chrono::milliseconds screen_start_grace = std::chrono::milliseconds{3000};
  // The person's input is ignored this long after a hand-back (the click on Hand back).
  std::chrono::milliseconds screen_hand_back_grace = std::chrono::milliseconds{2500};
  // While the person has control the idle watch looks at least this often.
  std::chrono::milliseconds screen_idle_poll_cap = std::chrono::milliseconds{1000};
  // The idle watch never sleeps shorter than this.
  std::chrono::milliseconds screen_idle_poll_floor = std::chrono::milliseconds{200};
  // A request waiting for the hand-back looks at least this often.
  std::chrono::milliseconds screen_hand_back_poll = std::chrono::milliseconds{1000};
  // The pause between an input action and the screenshot after it.
  std::chrono::milliseconds screenshot_after_pause = std::chrono::milliseconds{400};

  // Control plane and shell.
  // One whole HTTP request, answer body included.
  std::chrono::milliseconds http_request = std::chrono::seconds{20};
  // Waiting for a job posted to the main thread.
  std::chrono::milliseconds main_thread_job = std::chrono::seconds{5};
  // One second of the control plane's pairing answer (its interval and expiresIn count in it).
  std::chrono::milliseconds pairing_second = std::chrono::seconds{1};
  // The first background update check after start, and the wait after each later one.
  std::chrono::milliseconds update_first_check = std::chrono::seconds{20};
  std::chrono::milliseconds update_period = std::chrono::seconds{21600};
  // One update request (the manifest or the package), answer body included.
  std::chrono::milliseconds update_request = std::chrono::seconds{120};
  // Forgetting Yeb's browser waits this long after closing it, for Chrome to let go of its files.
  std::chrono::milliseconds forget_browser_wait = std::chrono::milliseconds{500};

  // Screen control.
  // A spare key code keeps the character it typed at least this long before it is bound to
  // another or given back: an application reads a key with the key map of the moment it reads
  // the event, so one busy for a moment would otherwise type the later character.
  std::chrono::milliseconds spare_key_hold = std::chrono::seconds{2};

  // The window and the tray are drawn again this often, for what changes without a
  // notification (a pause running out, a folder vanishing, a browser installed).
  std::chrono::milliseconds ui_refresh = std::chrono::seconds{30};
};

// Every field, so that scaling and the defaults test cover all of them.
inline constexpr std::array kDurationFields = {
    &Durations::connect,       &Durations::ping_interval,       &Durations::silence_limit,
    &Durations::backoff_first, &Durations::backoff_max,         &Durations::backoff_reset_after,
    &Durations::send_stall,    &Durations::stop_zoza,           &Durations::writer_drain,
    &Durations::first_request,
    &Durations::approval,      &Durations::proxy_connect,       &Durations::proxy_lookup,
    &Durations::http_request,
    &Durations::main_thread_job, &Durations::output_drain,
    &Durations::pairing_second, &Durations::update_first_check, &Durations::update_period,
    &Durations::update_request, &Durations::forget_browser_wait,
    &Durations::browser_start, &Durations::browser_poll,   &Durations::devtools_request,
    &Durations::browser_close_answer, &Durations::browser_close_exit, &Durations::browser_quit,
    &Durations::browser_connect, &Durations::pill_removal,
    &Durations::spare_key_hold,
    &Durations::screen_idle,   &Durations::screen_start_grace,  &Durations::screen_hand_back_grace,
    &Durations::screen_idle_poll_cap, &Durations::screen_idle_poll_floor, &Durations::screen_hand_back_poll,
    &Durations::screenshot_after_pause,
    &Durations::ui_refresh,
};
static_assert(sizeof(Durations) == kDurationFields.size() * sizeof(std::chrono::milliseconds),
              "every field of Durations must be listed in kDurationFields");

// A copy with every field multiplied by `factor` (at least 1 ms each).
Durations scaled(const Durations& d, double factor);

}  // namespace marn
