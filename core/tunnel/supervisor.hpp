#pragma once

// The zoza supervisor: keeps the computer linked by running one connection at a time, waiting a
// growing back-off between attempts, and carrying out what the box decides when it revokes the
// zoza. Spawned by start_zoza, one per started zoza; it ends only after publishing the state
// stopped or revoked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/base/async/task.hpp"
#include "core/base/async/watch.hpp"
#include "core/base/durations.hpp"
#include "core/tunnel/connection.hpp"

namespace marn {

// The wait after attempt `attempt` failed, before jitter: the first back-off doubled once per
// earlier attempt (at most six times), never above the longest back-off. 1, 2, 4 … 32, 60 s.
std::chrono::milliseconds backoff_delay(std::uint32_t attempt, const Durations& d);

// Uniform from 0 to a quarter of `delay`, from the system's random source.
std::chrono::milliseconds backoff_jitter(std::chrono::milliseconds delay);

// Forgets the zoza on this computer after the box revoked it (core/app's unlink_local). Blocks.
using ForgetHere = std::function<void()>;

Task<void> zoza_task(ZozaConfig config, std::shared_ptr<ZozaHost> host, ForgetHere forget_here,
                     WatchReceiver<ZozaCommand> command, ZozaEnv env);

}  // namespace marn
