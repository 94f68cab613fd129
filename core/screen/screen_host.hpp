#pragma once

// What the screen service needs of its host beyond the tunnel's ZozaHost and the commands'
// oversight: the one screen control of the process, or none where no desktop serves it.
// core/app's Services fills it.

#include <memory>

#include "core/screen/screen_control.hpp"
#include "core/tunnel/stream_task.hpp"
#include "core/tunnel/zoza_host.hpp"

namespace marn {

struct ScreenHost {
  explicit ScreenHost(std::shared_ptr<ScreenControl> screen) : screen(std::move(screen)) {}
  virtual ~ScreenHost() = default;
  const std::shared_ptr<ScreenControl> screen;  // null without a desktop backend
};

// The screen context of the host that spawned `task`.
inline ScreenHost& screen_host(const StreamTask& task) { return dynamic_cast<ScreenHost&>(*task.services); }

}  // namespace marn
