#pragma once

// Yeb's browser: the real BrowserManager. One per core, shared by the settings operations, the
// zoza and the browser streams; every method may be called from any task on the runtime.
//
// It holds, under their own guards: the handle of the Chrome this run started (`child`), the
// launch lock that makes starts run one at a time (taken before `child`, never while holding
// it), and the count of open browser streams with the presence label's stop (`users` and
// `pill_stop`, under one lock, so a stream ending as another begins can't stop the new one's
// label).
//
// A start runs to its end in a task of its own, whoever stops waiting for it: its process ends
// up in `child`, or killed. A close while a start runs kills what that start started, and the
// start fails with "Yeb's browser was closed while it was starting".
//
// Chrome starts with the browser proxy's switches: the manager owns the proxy, listening from its
// construction, so every page request of the browser passes the host policy.
//
//   auto browser = std::make_shared<YebBrowser>(data_dir, rt.executor(), rt.blocking(), activity, durations);
//   auto url = co_await browser->ensure_running(task.stop);   // none: stopped first

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/task.hpp"
#include "core/base/durations.hpp"
#include "core/model/activity_log.hpp"
#include "core/web/browser_manager.hpp"

namespace marn {

class BlockingPool;

// The texts a start of Yeb's browser fails with.
inline constexpr char kNoChromeInstalled[] = "Google Chrome isn't installed on this computer, so Yeb's browser can't open";
inline constexpr char kClosedWhileStarting[] = "Yeb's browser was closed while it was starting";

class YebBrowser final : public BrowserManager {
 public:
  // `blocking` and the runtime behind `ex` outlive the manager and every task it spawns; the
  // browser proxy's refusals are written to `activity` from the pool. The manager keeps its copy
  // of `durations` (the core's) for its starts, closes and the proxy's dials.
  YebBrowser(const std::filesystem::path& data_dir, Executor ex, BlockingPool& blocking, ActivityLog activity,
             const Durations& durations);
  ~YebBrowser() override;

  std::optional<ChromeProgram> find_chrome() override;
  Task<Result<void>> launch() override;
  Task<void> close() override;
  Task<std::optional<Result<std::string>>> ensure_running(StopSignal stop) override;
  void start_presence_pill() override;
  void end_browser_stream() override;
  std::uint64_t users() const override;

  // Stops the presence label's task, whatever `users` holds.
  void stop_presence_pill();
  // The process id of the Chrome held in `child` while it runs.
  std::optional<pid_t> held_pid() const;
  // The browser proxy's port; none when it couldn't listen (every start then fails).
  std::optional<std::uint16_t> proxy_port() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace marn
