#pragma once

// What the tests of the shell's linking, update and browser commands share: a core in a
// temporary folder with its runtime (the zoza harness, linked to the test program's devbox), a
// FakeDesktop, and the App over both with its state registered.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/async/runtime.hpp"
#include "core/base/durations.hpp"
#include "shell/app.hpp"
#include "shell/tests/fake_desktop.hpp"
#include "shell/update_state.hpp"
#include "testing/app/zoza_harness.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"

namespace marn::testing {

// The durations of these tests: a pairing second of `second`, everything else as it is.
inline Durations with_pairing_second(std::chrono::milliseconds second) {
  Durations d;
  d.pairing_second = second;
  return d;
}

class AppFixture : public ::testing::Test {
 protected:
  // The core keeps `limits`.
  explicit AppFixture(const Durations& limits = {}) : h(serve_echo(), limits) {
    (void)control("reset");
    // Start at login lands in a folder of the test's own, never in the session's.
    ::setenv("XDG_CONFIG_HOME", (config_dir.path()).c_str(), 1);
    ::unsetenv("VANTREL_MARN_API");
    state = std::make_shared<AppState>(AppState{h.core_ptr(), updates});
    app.register_state(*state);
  }
  ~AppFixture() override { h.runtime().shutdown(deadline(std::chrono::seconds(10))); }

  // POSTs to the devbox's control-plane test API.
  json control(const std::string& name, const json& body = json::object()) {
    auto got = devbox().call("/devbox/cp/" + name, body);
    EXPECT_TRUE(got.ok()) << name << ": " << got.error().full();
    return got.ok() ? *got : json();
  }
  // The API requests the control plane received to `path`.
  std::vector<json> requests_to(const std::string& path) {
    std::vector<json> out;
    const json all = control("requests");
    for (const auto& r : all["requests"]) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto got = block_on(h.runtime(), std::move(task), deadline(limit));
    if (!got) throw std::runtime_error("the task didn't end in time");
    if constexpr (!std::is_void_v<T>) return std::move(*got);
  }
  std::vector<std::string> events(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& e : desktop.emitted(name)) out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
    return out;
  }
  StatePtr state_ptr() const { return app.try_app_state(); }
  // Points the core at the devbox's control plane through zoza.json, with `suffix` after its URL.
  void use_devbox_control_plane(const std::string& suffix = "") {
    ASSERT_TRUE(h.core().change_file([&](ZozaFile& f) { f.control_plane = devbox().http_url() + suffix; }).ok());
  }

  TempDir config_dir;
  ZozaHarness h;
  std::shared_ptr<UpdateState> updates = std::make_shared<UpdateState>();
  FakeShellDesktop desktop;
  App app{desktop, h.runtime()};
  std::shared_ptr<AppState> state;
};

}  // namespace marn::testing
