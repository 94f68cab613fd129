#pragma once

// A command's child process: started as the leader of a new process group, with standard input
// from the null device and its output on pipes, watched through a process descriptor (pidfd),
// and killed as a whole group.
//
// The leader is never reaped before its group is killed: while it is an unreaped zombie its
// process id, which is also the group id, can't be given to another process, so a kill of the
// group can't reach a stranger. Dropping a ChildProcess that was not reaped kills the group and
// reaps the leader.
//
//   auto child = ChildProcess::spawn(command);            // any thread; blocks only to exec
//   if (!child) co_return fail("couldn't start it: " + child.error().full());
//   PipeReader out(child->take_stdout(), ex);             // on the runtime
//   ExitWatch watch(*child, ex);
//   co_await next_of(watch.exited(), stop);
//   auto status = child->exit_status();                   // leader ended, not reaped yet
//   child->kill_group();                                  // whatever it left behind in its group
//   child->reap();

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/base/async/flag.hpp"
#include "core/base/async/task.hpp"
#include "core/base/error.hpp"
#include "core/commands/exec_request.hpp"

namespace marn {

// One owned file descriptor; closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// How the leader ended.
struct ExitStatus {
  std::optional<int> code;    // it exited with this status
  std::optional<int> signal;  // a signal ended it

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// How spawn_process starts a child.
struct SpawnOptions {
  // Standard output and error on two pipes; else on the null device.
  bool output_to_pipes = true;
  // A session of its own (setsid), which is also a process group of its own; else only a new
  // process group.
  bool new_session = false;
};

// A started child as spawn_process leaves it: not yet reaped.
struct SpawnedProcess {
  pid_t pid = 0;
  UniqueFd pidfd;
  UniqueFd stdout_fd;  // with output_to_pipes
  UniqueFd stderr_fd;
};

// The start every child of the app shares: its program (looked up in PATH when `search_path`
// and it holds no "/") in `cwd`, with this process's environment plus `env`, every signal at
// its default and none blocked, standard input from /dev/null, and no other descriptor of this
// process. The caller owns what it returns, reaping included.
[[nodiscard]] Result<SpawnedProcess> spawn_process(const ChildCommand& command, const SpawnOptions& options);

// Reaps the child behind `pidfd` whenever it ends, on a thread of its own, without signalling
// it: for a child the app lets go of while it may still run.
void reap_when_ended(UniqueFd pidfd);

// One child. Owned by the task that runs the command; move-only. Its methods don't block, except
// spawn (until the child has started its program or failed to) and wait_exit (up to its limit).
class ChildProcess {
 public:
  // Starts `command`: its program (looked up in PATH when `search_path` and it holds no "/") in
  // `cwd`, with this process's environment plus `env`, in a new process group, every signal at
  // its default and none blocked, standard input from /dev/null, standard output and standard
  // error on two pipes, and no other descriptor of this process. Errors name the program and the
  // system's reason ("pwsh: no such file or directory"), also for a working folder that can't
  // be entered.
  [[nodiscard]] static Result<ChildProcess> spawn(const ChildCommand& command);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Unless reaped: kills the group and reaps the leader (on a thread of its own if it hasn't
  // died at once), so no child outlives its owner and none is left a zombie.
  ~ChildProcess();

  // The leader's process id, which is the group id too.
  pid_t pid() const { return pid_; }
  // The process descriptor; readable once the leader has ended.
  int pidfd() const { return pidfd_.get(); }

  // The read ends of the output pipes, each taken once (invalid afterwards).
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // SIGKILL to every process of the group. Does nothing once the leader was reaped.
  void kill_group() const;

  // The leader's end, leaving it unreaped: none while it runs; an error when it can't be told.
  std::optional<Result<ExitStatus>> exit_status() const;
  // The same, waiting up to `limit` for the end.
  std::optional<Result<ExitStatus>> wait_exit(std::chrono::milliseconds limit) const;

  // Reaps the leader once it has ended (true then, or when already reaped); false while it runs.
  bool reap();
  bool reaped() const { return reaped_; }

 private:
  ChildProcess() = default;
  void release_or_kill();

  pid_t pid_ = 0;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  bool reaped_ = true;  // nothing to reap until spawn succeeds
};

// The read end of a child's output pipe, read without blocking the runtime thread. A handle:
// copies share the pipe. Use it only on the thread that runs its executor.
class PipeReader {
 public:
  PipeReader(UniqueFd fd, const Executor& ex);

  // Up to `into.size()` bytes as soon as some are there: their count, 0 at the end of the pipe
  // or once close() was called, or the error of the read.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> into) const;
  // Closes the pipe: a read in progress and every later one give 0.
  void close() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Sets `exited` when the child's leader ends (it stays unreaped). Owned by the command's task,
// on the thread that runs its executor; dropping it stops the watch.
class ExitWatch {
 public:
  ExitWatch(const ChildProcess& child, const Executor& ex);
  // For any child's process descriptor (duplicated; the caller keeps its own).
  ExitWatch(int pidfd, const Executor& ex);
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // Also set when the watch itself fails; exit_status() then tells what is known.
  const Flag& exited() const { return exited_; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  Flag exited_;
};

}  // namespace marn
