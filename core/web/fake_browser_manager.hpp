#pragma once

// A browser manager for tests.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/web/browser_manager.hpp"

namespace marn {

// A BrowserManager for tests: finds what the test set, answers launches with the set result,
// and counts launches and closes.
class FakeBrowserManager final : public BrowserManager {
 public:
  explicit FakeBrowserManager(const std::filesystem::path& data_dir)
      : BrowserManager(browser_profile_dir(data_dir)) {}

  std::optional<ChromeProgram> find_chrome() override {
    std::lock_guard lock(mu_);
    return chrome_;
  }
  Task<Result<void>> launch() override {
    ++launches_;
    std::optional<std::string> fail;
    {
      std::lock_guard lock(mu_);
      fail = launch_error_;
    }
    if (fail) co_return Error(*fail);
    co_return Ok{};
  }
  Task<void> close() override {
    ++closes_;
    co_return;
  }

  Task<std::optional<Result<std::string>>> ensure_running(StopSignal stop) override {
    ++starts_;
    Result<std::string> got = Error("no browser was set");
    {
      std::lock_guard lock(mu_);
      if (url_) got = *url_;
      if (start_error_) got = Error(*start_error_);
    }
    co_return std::optional<Result<std::string>>(std::move(got));
  }
  void start_presence_pill() override { ++users_; }
  void end_browser_stream() override { --users_; }
  std::uint64_t users() const override { return users_.load(); }

  // What ensure_running gives: the URL, or the error when one is set.
  void set_devtools_url(std::optional<std::string> url) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
  }
  void set_start_error(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    start_error_ = std::move(text);
  }
  int starts() const { return starts_.load(); }

  void set_chrome(std::optional<ChromeProgram> chrome) {
    std::lock_guard lock(mu_);
    chrome_ = std::move(chrome);
  }
  void set_launch_error(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    launch_error_ = std::move(text);
  }
  int launches() const { return launches_.load(); }
  int closes() const { return closes_.load(); }

 private:
  mutable std::mutex mu_;
  std::optional<ChromeProgram> chrome_;
  std::optional<std::string> launch_error_;
  std::optional<std::string> url_;
  std::optional<std::string> start_error_;
  std::atomic<int> launches_{0};
  std::atomic<int> starts_{0};
  std::atomic<std::uint64_t> users_{0};
  std::atomic<int> closes_{0};
};

}  // namespace marn
