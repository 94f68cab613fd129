#pragma once

// A real core over a fresh data folder, with the screen backend, the browser and the desktop all
// faked, registered in an App as setup would.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app/core.hpp"
#include "core/app/fake_credential_store.hpp"
#include "core/base/async/runtime.hpp"
#include "core/base/clock.hpp"
#include "core/model/zoza_file_io.hpp"
#include "core/screen/fake_desktop.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "shell/app.hpp"
#include "shell/tests/fake_desktop.hpp"
#include "shell/update_state.hpp"
#include "testing/settable_clock.hpp"
#include "testing/temp_dir.hpp"

namespace marn::testing {

inline constexpr std::uint64_t kFixedNow = 1'700'000'000'000;

struct ShellFixture {
  // The core's wall clock: the system's until fix_clock; it outlives the core and its tasks.
  SettableClock clock;
  TempDir temp;
  std::filesystem::path data = temp.path() / "data";
  std::shared_ptr<FakeDesktop> backend = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeBrowserManager> browser;
  std::shared_ptr<FakeCredentialStore> credentials = std::make_shared<FakeCredentialStore>();
  std::shared_ptr<Core> core;
  std::shared_ptr<UpdateState> updates = std::make_shared<UpdateState>();
  Runtime rt;
  FakeShellDesktop desktop;
  App app{desktop, rt};

  // `file` is written as zoza.json before the core opens; `registered` false leaves the App as
  // it is before setup; the core keeps `limits`.
  explicit ShellFixture(std::optional<ZozaFile> file = std::nullopt, bool registered = true,
                        const Durations& limits = {}) {
    ::unsetenv("VANTREL_MARN_API");
    std::filesystem::create_directories(data);
    if (file) {
      auto saved = save_zoza_file(data, *file);
      if (!saved) throw std::runtime_error(saved.error().full());
    }
    browser = std::make_shared<FakeBrowserManager>(data);
    CorePlatform platform{backend, browser};
    platform.environment.durations = limits;
    platform.environment.clock = &clock;
    auto opened = open_core(data, credentials, "test-computer", std::move(platform));
    if (!opened) throw std::runtime_error(opened.error().full());
    core = std::move(opened).value();
    if (registered) app.register_state(AppState{core, updates});
  }
  // The tasks hold the App and the desktop: they end before either goes.
  ~ShellFixture() { rt.shutdown(deadline(std::chrono::seconds(5))); }

  Services& services() { return *core->services; }
  Settings live() { return services().settings_snapshot(); }
  ZozaFile saved() {
    auto file = load_zoza_file(data);
    if (!file) throw std::runtime_error(file.error().full());
    return *file;
  }
  // The core's wall clock reads `ms` until the fixture ends.
  void fix_clock(std::uint64_t ms = kFixedNow) { clock.set(ms); }
  // The lines of activity.jsonl without their times.
  std::vector<nlohmann::json> activity() {
    std::vector<nlohmann::json> out;
    auto text = read_file(data / "activity.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto j = nlohmann::json::parse(text.substr(start, end - start));
      j.erase("at");
      out.push_back(std::move(j));
      start = end + 1;
    }
    return out;
  }
  std::size_t changed_events() const { return desktop.emitted("changed").size(); }
};

inline Pairing test_pairing(std::string box_name = "Studio box") {
  Pairing p;
  p.device_id = "dev-1";
  p.box_name = std::move(box_name);
  p.endpoint = "wss://box.example/zoza";
  p.api_base = "https://app.vantrel.com";
  p.paired_at_ms = 1;
  return p;
}

inline AllowedFolder allowed(std::string path, AskMode ask = AskMode::once, std::vector<std::string> programs = {}) {
  AllowedFolder f;
  f.path = std::move(path);
  f.ask = ask;
  f.approved_programs = std::move(programs);
  return f;
}

}  // namespace marn::testing
