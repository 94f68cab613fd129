#pragma once

// The app handle every command, tray handler and task of the shell receives: the desktop, the
// async runtime, and the managed AppState once setup registered it.

#include <memory>
#include <mutex>

#include "core/app/core.hpp"
#include "core/base/async/runtime.hpp"
#include "shell/desktop.hpp"

namespace marn {

struct UpdateState;

// The shell's managed state: the core and the self-updater's state.
struct AppState {
  std::shared_ptr<Core> core;
  std::shared_ptr<UpdateState> updates;
};

class App {
 public:
  App(Desktop& desktop, Runtime& runtime) : desktop(desktop), runtime(runtime) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Desktop& desktop;
  Runtime& runtime;

  // Registers the state once; a later registration is dropped (false) and the first stays.
  bool register_state(AppState state) {
    std::lock_guard lock(mu_);
    if (state_) return false;
    state_ = std::make_shared<const AppState>(std::move(state));
    return true;
  }
  // The registered state, or null before setup registered it.
  std::shared_ptr<const AppState> try_app_state() const {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const AppState> state_;
};

// The core's time limits once setup registered the state; the product's before.
inline Durations app_durations(const App& app) {
  const auto state = app.try_app_state();
  return state && state->core ? state->core->environment.durations : Durations{};
}

}  // namespace marn
