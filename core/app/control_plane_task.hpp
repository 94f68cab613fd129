#pragma once

// The control-plane calls from a task: each runs on the blocking pool, so that no runtime thread
// waits on the network; the client's own request limit ends every call.

#include <string>

#include "core/base/async/task.hpp"
#include "core/app/control_plane.hpp"

namespace marn {

class BlockingPool;

// The client and the arguments are copied, so nothing borrowed has to outlive the wait. A pool
// that stopped before the call ran gives an error.
Task<Result<PairStart>> start_pairing(BlockingPool& pool, ApiClient client, PairRequest request);
Task<Result<PollOutcome>> poll_pairing(BlockingPool& pool, ApiClient client, std::string device_code);
Task<Result<void>> unlink_device(BlockingPool& pool, ApiClient client, std::string credential);

}  // namespace marn
