#pragma once

// What the exec and file services need of their host beyond the tunnel's ZozaHost: the one
// oversight of running commands and open questions. core/app's Services fills it.

#include "core/commands/oversight.hpp"
#include "core/tunnel/stream_task.hpp"
#include "core/tunnel/zoza_host.hpp"

namespace marn {

struct CommandsHost {
  virtual ~CommandsHost() = default;
  Oversight oversight;
};

// The commands' context of the host that spawned `task`.
inline CommandsHost& commands_host(const StreamTask& task) { return dynamic_cast<CommandsHost&>(*task.services); }

}  // namespace marn
