#pragma once

// Starting, stopping and forgetting the zoza on this computer. The core keeps at most one zoza
// supervisor per process, in the zoza-task slot of Core.

#include <memory>

#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/app/core.hpp"
#include "core/tunnel/connection.hpp"
#include "core/tunnel/supervisor.hpp"

namespace marn {

// The supervisor's configuration from the stored pairing, the credential and the core.
ZozaConfig zoza_config(const Core& core, const Pairing& pairing, std::string credential);

// The supervisor over the core: its Services as the host, unlink_local when the box revokes.
Task<void> zoza_task(ZozaConfig config, std::shared_ptr<Core> core, WatchReceiver<ZozaCommand> command,
                     ZozaEnv env);

// Starts the supervisor unless one runs. Fails with "not linked to a box yet" without a pairing,
// "the zoza credential is missing; zoza again" without a credential, the store's error, or the
// endpoint check's error; a failure leaves the slot as it was. Blocks while the credential store
// answers, with the zoza-task lock held, so two starts never make two supervisors: call it off the
// runtime thread.
Result<void> start_zoza(const std::shared_ptr<Core>& core, const ZozaEnv& env);

// Takes the supervisor out of the slot, sends it `command` (stop or unlink) and waits at most the
// stop limit (5 s) for it to end; one that doesn't is left to end alone. Returns at once when the
// slot is empty.
Task<void> stop_zoza(Core& core, ZozaCommand command);

// Forgets the zoza here: stops every running command and answers every question no, ends the
// screen session ("unlinked"), deletes the credential (its error is returned and the pairing
// stays), then clears the pairing and saves zoza.json (the save's error is returned; the pairing
// is already gone from memory). Neither stops the zoza task nor writes an activity: its callers
// do. Blocks on the credential store and the disk.
Result<void> unlink_local(Core& core);

}  // namespace marn
