#include "core/web/browser_child.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "core/base/async/flag.hpp"

namespace marn {

namespace {

// After SIGKILL the kernel ends a process at once; this only bounds a wait on a wedged one.
constexpr auto kKillWait = std::chrono::seconds(5);

}  // namespace

Result<BrowserChild> BrowserChild::start(const std::string& program, const std::vector<std::string>& args) {
  ChildCommand command;
  command.program = program;
  command.args = args;
  command.env.clear();  // the app's own environment
  SpawnOptions options;
  options.output_to_pipes = false;
  options.new_session = true;
  auto spawned = spawn_process(command, options);
  if (!spawned) {
    Error e = std::move(spawned).error();
    if (e.cause) return Error(*e.cause);
    return e;
  }
  BrowserChild child;
  child.pid_ = spawned->pid;
  child.pidfd_ = std::move(spawned->pidfd);
  child.reaped_ = false;
  return child;
}

BrowserChild& BrowserChild::operator=(BrowserChild&& o) noexcept {
  if (this != &o) {
    let_go();
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    reaped_ = std::exchange(o.reaped_, true);
  }
  return *this;
}

BrowserChild::~BrowserChild() { let_go(); }

void BrowserChild::let_go() {
  if (reaped_) return;
  reaped_ = true;
  reap_when_ended(std::move(pidfd_));
}

std::optional<Result<ExitStatus>> BrowserChild::exit_status() {
  if (reaped_) return Result<ExitStatus>(Error("the browser process was already reaped"));
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Result<ExitStatus>(errno_error("waiting for the browser", errno));
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  // Whatever the leader left in its group goes with it; the leader is reaped only after, so
  // its id (the group's id) can't have been reused when the group is signalled.
  ::kill(-pid_, SIGKILL);
  do {
    rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  reaped_ = true;
  pidfd_.reset();
  return status;
}

Task<bool> BrowserChild::wait_exit(const Executor& ex, std::chrono::milliseconds limit) {
  if (reaped_) co_return true;
  ExitWatch watch(pidfd_.get(), ex);
  const Deadline until = deadline(limit);
  (void)co_await next_of(watch.exited(), until);
  auto ended = exit_status();
  co_return ended.has_value();
}

Task<void> BrowserChild::kill(const Executor& ex) {
  if (reaped_) co_return;
  ::kill(-pid_, SIGKILL);
  const std::chrono::milliseconds limit = kKillWait;
  const bool ended = co_await wait_exit(ex, limit);
  if (!ended) let_go();
}

}  // namespace marn
