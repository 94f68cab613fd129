#pragma once

// A Chrome process the app started: in a session of its own, standard streams on the null
// device, watched through its process descriptor.
//
// Dropping a BrowserChild neither kills the process nor waits for it: Chrome keeps running, and
// a thread of its own reaps it whenever it ends, so it never stays a zombie. kill() sends
// SIGKILL to the whole process group first and reaps the leader after, so a reused id is never
// signalled. Move-only; owned by whoever holds it (a start, then the manager's slot).
//
//   auto child = BrowserChild::start(chrome.path, args);
//   if (!child) co_return starting_error(chrome.name, ...);
//   if (auto ended = child->exit_status()) ...;           // without waiting
//   co_await child->kill(ex);

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/commands/process.hpp"

namespace marn {

class BrowserChild {
 public:
  // Starts `program` with `args` and the app's own environment and working folder. The error is
  // the system's reason alone ("No such file or directory"), for the caller to give context.
  [[nodiscard]] static Result<BrowserChild> start(const std::string& program, const std::vector<std::string>& args);

  BrowserChild(BrowserChild&&) noexcept = default;
  BrowserChild& operator=(BrowserChild&& o) noexcept;
  BrowserChild(const BrowserChild&) = delete;
  BrowserChild& operator=(const BrowserChild&) = delete;
  ~BrowserChild();

  pid_t pid() const { return pid_; }

  // The leader's end without waiting: none while it runs; an error when it can't be told. An
  // ended leader is reaped here, after the rest of its group was killed.
  std::optional<Result<ExitStatus>> exit_status();
  // Waits up to `limit` for the end, on the runtime; true once it ended (and was reaped).
  Task<bool> wait_exit(const Executor& ex, std::chrono::milliseconds limit);
  // SIGKILL to the group, then waits for the leader (bounded) and reaps it.
  Task<void> kill(const Executor& ex);

 private:
  BrowserChild() = default;
  void let_go();

  pid_t pid_ = 0;
  UniqueFd pidfd_;
  bool reaped_ = true;
};

}  // namespace marn
