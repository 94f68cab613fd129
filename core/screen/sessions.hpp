#pragma once

// Screen sessions over time: starting one, whose it is, handing control to the person and
// waiting for it back, pausing unless the person takes over, the idle watch, and handing
// control back. Everything works on the shared ScreenControl; the state lock is taken only
// for short copies and updates inside each call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/screen/screen_control.hpp"

namespace marn {

class BlockingPool;

// What check_session_owner finds for a requester.
struct ScreenCheck {
  enum class Kind : std::uint8_t {
    none,     // no session runs
    agent,    // the requester's session, and the agent has control
    person,   // the requester's session, and the person has control
    refused,  // someone else's session: `refusal` says whose
  };
  Kind kind = Kind::none;
  std::string refusal;
};

// Starts a session for `by` unless one runs (then nothing changes). With `asked` the person's
// input is ignored for the start grace (3 s): their click on the approval card must not take
// control. The person-input watch starts on `pool` and is in place before "session_started" is
// recorded; the idle watch is spawned last, on the caller's executor. A session that ends while
// the watch starts keeps none of it: no watch, no "session_started", no idle watch.
Task<void> start_screen_session(std::shared_ptr<ScreenControl> screen, std::string by, bool asked,
                                BlockingPool& pool);

// end_screen_session run on `pool`, since it waits for the input thread to let go of keys.
Task<void> end_screen_session_on(BlockingPool& pool, std::shared_ptr<ScreenControl> screen, std::string reason);

// Whose session runs, as seen by `by`; the requester's own check refreshes lastMs, so a request
// that is refused or waits still keeps its session from going idle.
ScreenCheck check_session_owner(ScreenControl& screen, std::string_view by);

// Gives control to the person on the agent's behalf, with the note the person sees. Moves the
// control epoch. Blocking (appends activity): the blocking pool or a plain thread.
void hand_over_control(ScreenControl& screen, std::string_view by, std::string_view note);

// Waits up to `limit` while the person has control of `by`'s session. Gives the whole seconds
// waited once the agent has control again, or one of: "stopped on the computer" (the stop), the
// session-ended text, the still-has-control text. Counts itself in `waiters` for as long as it
// waits, keeps the session's lastMs fresh, and runs the automatic hand-back each round.
Task<Result<std::uint64_t>> wait_for_hand_back(std::shared_ptr<ScreenControl> screen, std::string by,
                                               std::chrono::nanoseconds limit, StopSignal stop, BlockingPool& pool);

// Sleeps `duration` unless the control epoch moves from `epoch` (at once when it already has):
// then interrupted_text. A stop, when given, ends it with "stopped on the computer".
Task<Result<void>> pause_unless_taken_over(std::chrono::nanoseconds duration, std::shared_ptr<ScreenControl> screen,
                                           std::uint64_t epoch, std::optional<StopSignal> stop = std::nullopt);

// The session's idle watch: ends the session "idle for 2 minutes" after the agent's last
// request, and runs the automatic hand-back while the person has control. Holds only `weak`
// between rounds; ends at the first round that finds no session or another generation.
Task<void> idle_watch(std::weak_ptr<ScreenControl> weak, std::uint64_t generation, BlockingPool& pool);

// Gives control back to the agent when the person has had it for the hand-back time without a
// hand-over note. Blocking when it hands back (appends activity).
void auto_hand_back(ScreenControl& screen);
// Whether auto_hand_back would hand back now; reads only the state.
bool auto_hand_back_due(const ScreenControl& screen);

// Gives control back to the agent; false (and nothing else happens) when the person didn't have
// it. Opens the hand-back grace, refreshes lastMs, records "resumed" with `reason` and bumps
// screen_changed only. Blocking (appends activity).
bool hand_back_control(ScreenControl& screen, std::string_view reason);

// Why an action stopped: "the person took over partway" while the person has control, else
// "stopped: screen control ended on the computer".
std::string interrupted_text(bool person_has_control);
// interrupted_text for the control state now.
std::string interrupted_now(const ScreenControl& screen);

// The note the person sees for a hand-over: `note`, else "{} handed you control.".
std::string hand_over_text(const std::optional<std::string>& note, std::string_view by);

// The refusal while the person has control and the request doesn't wait.
std::string_view took_over_refusal();

}  // namespace marn
