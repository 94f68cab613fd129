#pragma once

// A real core over a fresh data folder, without a screen backend, for the shell's screen tests:
// sessions are started and changed on its screen control directly, as the screen service does.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/app/core.hpp"
#include "core/app/fake_credential_store.hpp"
#include "core/screen/screen_control.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "testing/temp_dir.hpp"

namespace marn::testing {

struct ScreenCore {
  TempDir temp;
  std::shared_ptr<Core> core;

  ScreenCore() {
    auto opened = open_core(temp.path(), std::make_shared<FakeCredentialStore>(), "test",
                            CorePlatform{nullptr, std::make_shared<FakeBrowserManager>(temp.path())});
    if (!opened) throw std::runtime_error(opened.error().full());
    core = std::move(opened).value();
  }

  ScreenControl& screen() { return *core->services->screen; }

  // Changes the state and tells every watcher, as the screen service does.
  template <class F>
  void change(F&& fn) {
    screen().with_state(std::forward<F>(fn));
    screen().screen_changed().bump();
  }
  void start(std::string by, std::uint64_t started_ms = 1000, std::uint64_t last_ms = 2000) {
    change([&](ScreenState& s) { s.session = ScreenSession{by, started_ms, last_ms}; });
  }
  void end(const std::string& reason = "idle for 2 minutes") { end_screen_session(screen(), reason); }
  std::optional<std::string> running_by() {
    return screen().with_state(
        [](const ScreenState& s) { return s.session ? std::optional(s.session->by) : std::nullopt; });
  }
  std::string end_reason() {
    return screen().with_state([](const ScreenState& s) { return s.end_reason; });
  }
};

}  // namespace marn::testing
