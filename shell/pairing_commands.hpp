#pragma once

// Linking this computer from the settings window: start_pairing asks for a code and spawns the
// poll task, which completes the link once the person approves it on the control plane.
//
// One attempt at a time: a start that got a new code, and an unlink, cancel the poll task that
// runs, and it ends without an event. Completions are serialised and happen only while the
// computer isn't linked, so an old code can't re-link a computer after an unlink, and two
// completions never mix their credentials.

#include <memory>
#include <string>

#include "core/app/core.hpp"
#include "core/app/pairing.hpp"
#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"
#include "shell/app.hpp"

namespace marn {

// The attempt the poll task belongs to: it may complete only while it is still the current one.
struct PairingTicket {
  std::uint64_t attempt = 0;
  StopSignal stop;
};

// Makes the attempt of a new code the current one; the task of the previous one is stopped. The
// attempt also stops with `parent` (the runtime's stop at shutdown).
PairingTicket begin_pairing_attempt(const std::shared_ptr<Core>& core, const StopSignal& parent);

// Cancels the running attempt and waits for a completion under way to finish, so that whatever
// the caller does next (unlinking) comes after it. Blocks: call it off the runtime thread.
void cancel_pairing_attempt(const std::shared_ptr<Core>& core);

// Polls until the person decides or the code expires, then completes the link. Ends with "paired"
// or "pair-error" and a refresh, or silently when its attempt was cancelled.
Task<void> pairing_poll_task(App& app, std::shared_ptr<Core> core, PairingStarted started, PairingTicket ticket);

// Completion on the pool: the link (credential, settings, pairing, activity), then the zoza and
// start at login, whose errors are dropped. None when the attempt was cancelled meanwhile.
Task<std::optional<Result<void>>> complete_pairing(App& app, std::shared_ptr<Core> core, std::string base,
                                                   PollLinked linked, PairingTicket ticket);

}  // namespace marn
