#include "core/commands/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async/spawn.hpp"

extern char** environ;

namespace marn {

namespace asio = boost::asio;

namespace {

// Waiting for the group to die after a kill before reaping moves to a thread of its own.
constexpr int kReapOnDropMs = 50;

// The parts of posix_spawn that must be destroyed whatever happens.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;

  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

// This process's environment with the command's variables set on top (replacing same names).
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::set<std::string, std::less<>> overridden;
  for (const auto& [name, value] : command.env) overridden.insert(name);
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (overridden.contains(name)) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : command.env) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

Result<ExitStatus> status_of(const siginfo_t& info) {
  ExitStatus s;
  switch (info.si_code) {
    case CLD_EXITED:
      s.code = info.si_status;
      break;
    case CLD_KILLED:
    case CLD_DUMPED:
      s.signal = info.si_status;
      break;
    default:
      return Error("the command stopped in an unexpected way");
  }
  return s;
}

// Blocks until the leader behind `pidfd` has ended and reaps it; for a leader that didn't die at
// once after its group was killed.
void reap_in_background(int pidfd) {
  std::thread([pidfd] {
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    ::close(pidfd);
  }).detach();
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<SpawnedProcess> spawn_process(const ChildCommand& command, const SpawnOptions& options) {
  UniqueFd out_read;
  UniqueFd out_write;
  UniqueFd err_read;
  UniqueFd err_write;
  if (options.output_to_pipes) {
    int out_fds[2];
    int err_fds[2];
    if (pipe2(out_fds, O_CLOEXEC) != 0) return errno_error("making a pipe", errno);
    out_read.reset(out_fds[0]);
    out_write.reset(out_fds[1]);
    if (pipe2(err_fds, O_CLOEXEC) != 0) return errno_error("making a pipe", errno);
    err_read.reset(err_fds[0]);
    err_write.reset(err_fds[1]);
  }

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return errno_error("preparing the command", rc);
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return errno_error("preparing the command", rc);
  setup.attr_ready = true;

  auto* actions = &setup.actions;
  int rc = 0;
  if (!command.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(actions, command.cwd.c_str());
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.output_to_pipes) {
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions, out_write.get(), STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions, err_write.get(), STDERR_FILENO);
  } else {
    if (rc == 0) rc = posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Every descriptor of the app is close-on-exec already; this also covers one that a library
  // opened without the flag, so nothing of the app reaches the command.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);

  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  // A session of its own is a process group of its own too, led by the child.
  short group_flag = POSIX_SPAWN_SETPGROUP;
  if (options.new_session) {
    group_flag = POSIX_SPAWN_SETSID;
  } else if (rc == 0) {
    rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all_signals);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attr,
                                  static_cast<short>(group_flag | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  if (rc != 0) return errno_error("preparing the command", rc);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  for (const auto& a : command.args) argv_texts.push_back(a);
  std::vector<std::string> env_texts = child_environment(command);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);

  pid_t pid = 0;
  const bool search = command.search_path && command.program.find('/') == std::string::npos;
  rc = search ? posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
              : posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    // The spawn can't say which step failed; a working folder that can't be entered is the
    // likelier cause when it fails that test now.
    if (!command.cwd.empty()) {
      struct stat st {};
      int err = 0;
      if (::stat(command.cwd.c_str(), &st) != 0) {
        err = errno;
      } else if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
      }
      if (err != 0) return Error(command.cwd, errno_error(err));
    }
    return Error(command.program, errno_error(rc));
  }

  // Nothing else in the app reaps children, so the id can't have been reused since the spawn.
  // Through syscall: glibc 2.36 declares its wrapper without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return errno_error("watching the command", err);
  }
  SpawnedProcess spawned;
  spawned.pid = pid;
  spawned.pidfd.reset(pidfd);
  spawned.stdout_fd = std::move(out_read);
  spawned.stderr_fd = std::move(err_read);
  return spawned;
}

Result<ChildProcess> ChildProcess::spawn(const ChildCommand& command) {
  auto spawned = spawn_process(command, SpawnOptions{});
  if (!spawned) return std::move(spawned).error();
  ChildProcess child;
  child.pid_ = spawned->pid;
  child.reaped_ = false;
  child.pidfd_ = std::move(spawned->pidfd);
  child.stdout_ = std::move(spawned->stdout_fd);
  child.stderr_ = std::move(spawned->stderr_fd);
  return child;
}

void reap_when_ended(UniqueFd pidfd) {
  if (pidfd.valid()) reap_in_background(pidfd.release());
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      pidfd_(std::move(o.pidfd_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      reaped_(std::exchange(o.reaped_, true)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release_or_kill();
    pid_ = o.pid_;
    pidfd_ = std::move(o.pidfd_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    reaped_ = std::exchange(o.reaped_, true);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release_or_kill(); }

void ChildProcess::release_or_kill() {
  if (reaped_ || pid_ <= 0) return;
  kill_group();
  if (wait_exit(std::chrono::milliseconds(kReapOnDropMs)) && reap()) return;
  reaped_ = true;
  reap_in_background(pidfd_.release());
}

void ChildProcess::kill_group() const {
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
}

std::optional<Result<ExitStatus>> ChildProcess::exit_status() const {
  if (!pidfd_.valid()) return Result<ExitStatus>(Error("the command can't be watched"));
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                WEXITED | WNOWAIT | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Result<ExitStatus>(errno_error("waiting for the command", errno));
  if (info.si_pid == 0) return std::nullopt;
  return status_of(info);
}

std::optional<Result<ExitStatus>> ChildProcess::wait_exit(std::chrono::milliseconds limit) const {
  if (pidfd_.valid()) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      const int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (rc >= 0 || errno != EINTR) break;
    }
  }
  return exit_status();
}

bool ChildProcess::reap() {
  if (reaped_) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  // ECHILD: it is no longer ours to reap; either way the id must not be signalled again.
  if (rc != 0 || info.si_pid != 0) {
    reaped_ = true;
    pidfd_.reset();
  }
  return reaped_;
}

// ---- PipeReader

struct PipeReader::Impl {
  explicit Impl(const Executor& ex) : pipe(ex) {}
  asio::posix::stream_descriptor pipe;
};

PipeReader::PipeReader(UniqueFd fd, const Executor& ex) : impl_(std::make_shared<Impl>(ex)) {
  if (fd.valid()) impl_->pipe.assign(fd.release());
}

Task<Result<std::size_t>> PipeReader::read_some(std::span<std::uint8_t> into) const {
  auto impl = impl_;  // a close() during the read must not free the descriptor under it
  if (!impl->pipe.is_open() || into.empty()) co_return std::size_t{0};
  boost::system::error_code ec;
  const std::size_t n = co_await impl->pipe.async_read_some(asio::buffer(into.data(), into.size()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    co_return std::size_t{0};
  }
  if (ec) co_return Error("reading the command's output", Error(ec.message()));
  co_return n;
}

void PipeReader::close() const {
  boost::system::error_code ignored;
  impl_->pipe.close(ignored);
}

// ---- ExitWatch

struct ExitWatch::Impl {
  explicit Impl(const Executor& ex) : pidfd(ex) {}
  asio::posix::stream_descriptor pidfd;

  static Task<void> watch(std::shared_ptr<Impl> impl, Flag exited) {
    boost::system::error_code ec;
    co_await impl->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    exited.set();
  }
};

ExitWatch::ExitWatch(const ChildProcess& child, const Executor& ex) : ExitWatch(child.pidfd(), ex) {}

ExitWatch::ExitWatch(int pidfd, const Executor& ex) : impl_(std::make_shared<Impl>(ex)) {
  // A copy of the descriptor of its own, so the watch never closes the child's.
  const int fd = pidfd >= 0 ? fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1;
  if (fd < 0) {
    exited_.set();
    return;
  }
  impl_->pidfd.assign(fd);
  spawn(ex, Impl::watch(impl_, exited_), "exit-watch");
}

ExitWatch::~ExitWatch() {
  boost::system::error_code ignored;
  impl_->pidfd.close(ignored);
}


}  // namespace marn
