#pragma once

// Asking the person a question in the app's window and waiting for the answer.

#include <chrono>

#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"
#include "core/base/clock.hpp"
#include "core/commands/oversight.hpp"

namespace marn {

// Queues `question` in `oversight` (it gets the next id and the time of asking, from `clock`),
// bumps the approvals watch and waits for the person: true only for a yes. No window that can show it
// (`can_ask` false) is no at once, and nothing is queued. No answer within `limit` (the approval
// limit, 180 s), a slot closed without an answer, and a stop are no too. However the wait ends, the
// question leaves the window then, so the person is never shown a question nobody waits for.
//
// `oversight` and `clock` are borrowed for the whole wait: the caller keeps its Services alive
// (a stream's task holds them). Runs on the caller's task; holds no lock while it waits.
Task<bool> ask_person(Oversight& oversight, PendingApproval question, StopSignal stop, std::chrono::milliseconds limit,
                      const WallClock& clock);

}  // namespace marn
