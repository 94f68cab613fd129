#pragma once

// Linking this computer to a box through the control plane, in three steps: start (ask for a
// code), a poll task that waits for the person's decision, and the completion (credential,
// pairing, activity line). Owned by core/app; the shell and marn-headless drive it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/app/control_plane.hpp"
#include "core/app/core.hpp"
#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"

namespace marn {

class BlockingPool;

// A started pairing: the client it talks through, the control plane's base as used, and the
// code the person approves.
struct PairingStarted {
  ApiClient client;
  std::string base;
  PairStart start;
  // One second of the control plane's interval and expiresIn: the core's pairing second.
  std::chrono::milliseconds second = Durations{}.pairing_second;
};

// What the flow tells its caller as it goes; each may be empty.
struct PairingCallbacks {
  // The code to show, with the page where the person approves it.
  std::function<void(const PairStart&)> on_code;
  // The computer is linked to the box of this name.
  std::function<void(const std::string& box_name)> on_linked;
};

// Asks the control plane for a code, from the core's control-plane base.
Task<Result<PairingStarted>> start_pairing_flow(std::shared_ptr<Core> core, BlockingPool& pool);

// Polls at the code's interval (at least five seconds, the first poll one interval after the
// start) until the person decides, the code expires or `stop` is set. One failed poll is no
// verdict; each 429 adds five seconds to the interval for good. Seconds are `started.second`.
Task<Result<PollLinked>> poll_pairing_task(BlockingPool& pool, const PairingStarted& started, StopSignal stop);

// Stores the credential, resets the live settings to a fresh link's (pause lifted, home internet
// on, browser, commands and screen off; ports, folders and the screen options kept), saves them
// (ordered against other settings changes) and then the pairing to zoza.json, and records the
// "paired" activity. A
// failed save is undone (credential erased, settings and pairing as before), so a computer
// never looks linked with a link it couldn't keep. Blocks on the credential store and the disk.
Result<void> link_computer(Core& core, const std::string& base, const PollLinked& linked);

// link_computer on the pool.
Task<Result<void>> complete_pairing(std::shared_ptr<Core> core, BlockingPool& pool, const std::string& base,
                                    PollLinked linked);

// The three steps in a row, with the callbacks.
Task<Result<void>> pair_computer(std::shared_ptr<Core> core, BlockingPool& pool, StopSignal stop,
                                 PairingCallbacks callbacks);

}  // namespace marn
