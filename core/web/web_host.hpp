#pragma once

// What Yeb's browser stream needs of its host beyond the tunnel's ZozaHost: the one browser
// manager of the process. core/app's Services fills it.

#include <memory>

#include "core/tunnel/stream_task.hpp"
#include "core/tunnel/zoza_host.hpp"
#include "core/web/browser_manager.hpp"

namespace marn {

struct WebHost {
  explicit WebHost(std::shared_ptr<BrowserManager> browser) : browser(std::move(browser)) {}
  virtual ~WebHost() = default;
  const std::shared_ptr<BrowserManager> browser;
};

// The web context of the host that spawned `task`.
inline WebHost& web_host(const StreamTask& task) { return dynamic_cast<WebHost&>(*task.services); }

}  // namespace marn
