#pragma once

// The interface of Yeb's browser manager (find, launch, close), which the platform fills.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"
#include "core/base/error.hpp"

namespace marn {

// A Chrome-family browser found on this computer.
struct ChromeProgram {
  std::filesystem::path path;
  std::string name;  // "Google Chrome", "Chromium", "Microsoft Edge" or "Brave"

  friend bool operator==(const ChromeProgram&, const ChromeProgram&) = default;
};

// Yeb's browser: a Chrome profile of its own in the folder "yeb-browser" of the app data folder,
// with its child process, its launch lock, the count of open browser streams and the presence
// label. One per core, shared by the settings operations, the zoza and the browser streams; the
// web-access layer implements it. Every method may be called from any task.
class BrowserManager {
 public:
  explicit BrowserManager(std::filesystem::path profile_dir) : profile_dir_(std::move(profile_dir)) {}
  virtual ~BrowserManager() = default;
  BrowserManager(const BrowserManager&) = delete;
  BrowserManager& operator=(const BrowserManager&) = delete;

  // {data folder}/yeb-browser.
  const std::filesystem::path& profile_dir() const { return profile_dir_; }

  // The browser to run, or none when this computer has none. Looks at the disk; blocking pool.
  virtual std::optional<ChromeProgram> find_chrome() = 0;
  // Opens Yeb's browser for the person: a new window of the running profile, or the profile
  // started when it doesn't run. "no Chrome found" when there is no browser.
  virtual Task<Result<void>> launch() = 0;
  // Closes Yeb's browser: asks it over DevTools, waits a bounded time, then kills it. Nothing
  // fails for the caller.
  virtual Task<void> close() = 0;

  // For the browser streams.
  // The DevTools WebSocket URL of Yeb's browser, started first when it doesn't run. None when
  // `stop` came first; a start already under way still runs to its end.
  virtual Task<std::optional<Result<std::string>>> ensure_running(StopSignal stop) = 0;
  // A browser stream was accepted: counted, and the first one starts the presence label.
  virtual void start_presence_pill() = 0;
  // A counted browser stream ended: the last one stops the presence label.
  virtual void end_browser_stream() = 0;
  // Browser streams counted and not yet ended.
  virtual std::uint64_t users() const = 0;

 private:
  std::filesystem::path profile_dir_;
};

// The profile folder of a data folder.
inline std::filesystem::path browser_profile_dir(const std::filesystem::path& data_dir) {
  return data_dir / "yeb-browser";
}

}  // namespace marn
