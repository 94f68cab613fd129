#include "core/web/yeb_browser.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/base/async/blocking.hpp"
#include "core/base/async/credit.hpp"
#include "core/base/async/oneshot.hpp"
#include "core/base/async/sleep.hpp"
#include "core/base/async/spawn.hpp"
#include "core/base/async/watch.hpp"
#include "core/base/durations.hpp"
#include "core/web/browser_child.hpp"
#include "core/web/browser_profile.hpp"
#include "core/web/browser_proxy.hpp"
#include "core/web/devtools_socket.hpp"
#include "core/web/devtools_url.hpp"
#include "core/web/presence_pill.hpp"

namespace marn {

struct YebBrowser::State {
  State(std::filesystem::path profile, Executor executor, BlockingPool& pool, const Durations& durations)
      : profile_dir(std::move(profile)), ex(std::move(executor)), blocking(pool), limits(durations) {}

  const std::filesystem::path profile_dir;
  const Executor ex;
  BlockingPool& blocking;
  const Durations limits;
  // Listening from the manager's construction; the error when it couldn't.
  std::unique_ptr<BrowserProxy> proxy;
  std::optional<Error> proxy_error;

  // One permit: whoever holds it is starting Chrome.
  const Credit launch_lock{1};
  // Bumped by every close, so a start under way knows its process must go.
  const Bump closes;

  mutable std::mutex child_mu;
  std::optional<BrowserChild> child;

  mutable std::mutex users_mu;
  std::uint64_t users = 0;
  std::optional<StopSignal> pill_stop;
  // Set when the latest label task ended.
  std::optional<Flag> pill_ended;

  // The DevTools address of the browser that has the profile now, within the request limit.
  Task<std::optional<std::string>> current_url() { return devtools_url(blocking, profile_dir, limits.devtools_request); }

  // True when `child` holds a Chrome of this run that still runs; an ended one is let go.
  bool holds_live_child() {
    std::lock_guard lock(child_mu);
    if (!child) return false;
    if (!child->exit_status()) return true;
    child.reset();
    return false;
  }
};

namespace {

using State = YebBrowser::State;

// The launch lock's permit, given back on every way out.
struct LaunchPermit {
  Credit lock;
  ~LaunchPermit() { lock.add(1); }
};

// Asks the browser at `url` to quit: Browser.close, then at most the close limit for its next
// message (the answer, a close, or the end). Every failure is ignored.
Task<void> ask_browser_to_quit(const Executor& ex, const std::string& url, std::chrono::milliseconds limit) {
  const StopSignal never;
  const Deadline connect_until = deadline(limit);
  auto connected = co_await DevToolsSocket::connect(ex, url, never, connect_until);
  if (!connected) co_return;
  DevToolsSocket socket = std::move(*connected);
  const std::string_view command = R"({"id":1,"method":"Browser.close"})";
  const auto sent = co_await socket.send_text(command);
  if (!sent) co_return;
  const Deadline answer_until = deadline(limit);
  (void)co_await next_of(socket.incoming(), answer_until);
}

// Whether a Chrome still holds the profile: its SingletonLock link names "{host}-{pid}", and a
// process of that id lives.
bool profile_in_use(const std::filesystem::path& profile_dir) {
  char target[512];
  const auto link = (profile_dir / "SingletonLock").string();
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n <= 0) return false;
  const std::string_view text(target, static_cast<std::size_t>(n));
  const auto dash = text.rfind('-');
  if (dash == std::string_view::npos) return false;
  pid_t pid = 0;
  const auto digits = text.substr(dash + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// A browser of this profile that this run doesn't hold was started by an earlier run (its proxy
// switches name a port nobody serves now) or without the app: it quits before the start, within
// a limit; the start goes ahead either way.
Task<void> replace_foreign_browser(State& s, const std::string& url) {
  co_await ask_browser_to_quit(s.ex, url, s.limits.browser_close_answer);
  const Deadline until = deadline(s.limits.browser_quit);
  for (;;) {
    auto still = co_await s.current_url();
    auto dir = s.profile_dir;
    auto check = [dir] { return profile_in_use(dir); };
    auto in_use = co_await run_blocking_for(s.blocking, s.limits.browser_quit, std::move(check));
    if (!still && !(in_use && *in_use)) co_return;
    if (until.passed()) co_return;
    (void)co_await sleep_for(s.limits.browser_poll);
  }
}

// Steps before Chrome starts that touch the disk: the profile folder, its download folder, a
// stale DevToolsActivePort gone (Chrome leaves it behind when it exits), the download
// preferences.
Result<void> prepare_profile(const std::filesystem::path& profile_dir) {
  std::error_code ec;
  std::filesystem::create_directories(profile_dir, ec);
  if (ec) return creating_error(profile_dir, code_error(ec));
  std::filesystem::create_directories(yeb_downloads_dir(profile_dir), ec);
  std::filesystem::remove(devtools_port_file(profile_dir), ec);
  // A failure leaves Chrome's own choice of folder; the guard still names Yeb's folder to every
  // download the box asks for.
  (void)set_download_preferences(profile_dir);
  return Ok{};
}

// Steps 2 to 10 of a start, under the launch lock.
Task<Result<std::string>> start_locked(std::shared_ptr<State> s, BumpReceiver& closes) {
  if (closes.has_changed()) co_return Error(kClosedWhileStarting);
  if (auto url = co_await s->current_url()) {
    if (s->holds_live_child()) co_return std::move(*url);
    co_await replace_foreign_browser(*s, *url);
  }
  auto find = [] { return marn::find_chrome(); };
  auto chrome = co_await run_blocking(s->blocking, std::move(find));
  if (!chrome) co_return Error(kNoChromeInstalled);

  auto dir = s->profile_dir;
  auto prepare = [dir] { return prepare_profile(dir); };
  auto prepared = co_await run_blocking(s->blocking, std::move(prepare));
  if (!prepared) co_return std::move(prepared).error();

  if (!s->proxy) co_return Error("Yeb's browser can't start without its proxy", *s->proxy_error);
  const std::vector<std::string> switches = browser_proxy_switches(s->proxy->port());
  const auto args = chrome_start_args(s->profile_dir, browser_headless(), switches, chrome_args_env());
  auto started = BrowserChild::start(chrome->path.string(), args);
  if (!started) co_return starting_error(chrome->name, std::move(started).error());
  BrowserChild child = std::move(*started);

  const Deadline until = deadline(s->limits.browser_start);
  bool closed = closes.has_changed();
  for (;;) {
    std::optional<std::string> url;
    if (!closed) url = co_await s->current_url();
    if (closed || closes.has_changed()) {
      co_await child.kill(s->ex);
      co_return Error(kClosedWhileStarting);
    }
    if (url) {
      std::lock_guard lock(s->child_mu);
      // A handle already there is let go, not killed: dropping never kills.
      s->child = std::move(child);
      co_return std::move(*url);
    }
    if (auto ended = child.exit_status(); ended && ended->ok()) {
      co_return Error(fmt::format(
          "{} exited ({}) before Yeb's browser was ready; if Yeb's browser is already open, close it and try again",
          chrome->name, exit_status_text(**ended)));
    }
    if (until.passed()) {
      co_await child.kill(s->ex);
      co_return Error(fmt::format("{} didn't start Yeb's browser in time", chrome->name));
    }
    const Deadline next_poll = deadline(s->limits.browser_poll);
    auto woke = co_await next_of(closes, next_poll);
    if (woke) closed = true;
  }
}

// A whole start in a task of its own, so it ends with its process stored or killed however long
// the caller waits.
Task<void> start_task(std::shared_ptr<State> s, BumpReceiver closes, OneShotSender<Result<std::string>> tx) {
  auto permit = co_await s->launch_lock.take(1);
  if (!permit) {
    tx.send(Error("the start of Yeb's browser was cut short"));
    co_return;
  }
  LaunchPermit release{s->launch_lock};
  auto result = co_await start_locked(s, closes);
  tx.send(std::move(result));
}

// A label task begins once the one before it has ended (within a limit): the old task's removals
// would otherwise take away the labels the new one has just drawn.
Task<void> pill_after(std::optional<Flag> before, std::filesystem::path profile_dir, BlockingPool& blocking,
                      StopSignal stop, Durations limits) {
  if (before) {
    const Deadline until = deadline(limits.browser_close_answer);
    (void)co_await next_of(*before, until);
  }
  co_await presence_pill_task(profile_dir, blocking, stop, limits);
}

void stop_pill_locked(State& s) {
  if (s.pill_stop) s.pill_stop->request_stop();
  s.pill_stop.reset();
}

// SIGPIPE would end the app when a child or a peer goes away mid-write; every write reports
// the error instead.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

YebBrowser::YebBrowser(const std::filesystem::path& data_dir, Executor ex, BlockingPool& blocking, ActivityLog activity,
                       const Durations& durations)
    : BrowserManager(browser_profile_dir(data_dir)),
      state_(std::make_shared<State>(browser_profile_dir(data_dir), std::move(ex), blocking, durations)) {
  ignore_sigpipe();
  BrowserProxyOptions options;
  options.durations = durations;
  options.on_refused = [&blocking, activity](activity::Browser line) {
    blocking.post([activity, line = std::move(line)] { record_activity(activity, line); });
  };
  auto proxy = BrowserProxy::start(state_->ex, std::move(options));
  if (proxy) {
    state_->proxy = std::move(*proxy);
  } else {
    state_->proxy_error = std::move(proxy).error();
  }
}

YebBrowser::~YebBrowser() { stop_presence_pill(); }

std::optional<std::uint16_t> YebBrowser::proxy_port() const {
  if (!state_->proxy) return std::nullopt;
  return state_->proxy->port();
}

std::optional<ChromeProgram> YebBrowser::find_chrome() { return marn::find_chrome(); }

Task<std::optional<Result<std::string>>> YebBrowser::ensure_running(StopSignal stop) {
  auto s = state_;
  if (auto url = co_await s->current_url(); url && s->holds_live_child()) {
    co_return std::optional<Result<std::string>>(std::move(*url));
  }
  auto ends = OneShot<Result<std::string>>::make();
  auto rx = std::move(ends.second);
  spawn(s->ex, start_task(s, s->closes.subscribe(), std::move(ends.first)), "browser-start");
  auto got = co_await rx.recv(stop);
  if (got.stopped()) co_return std::optional<Result<std::string>>();
  if (!got) co_return std::optional<Result<std::string>>(Error("the start of Yeb's browser ended without an answer"));
  co_return std::optional<Result<std::string>>(std::move(*got));
}

Task<Result<void>> YebBrowser::launch() {
  auto s = state_;
  auto url = co_await s->current_url();
  if (url && s->holds_live_child()) {
    if (browser_headless()) co_return Ok{};
    auto find = [] { return marn::find_chrome(); };
    auto chrome = co_await run_blocking(s->blocking, std::move(find));
    if (!chrome) co_return Error("no Chrome found");
    auto helper = BrowserChild::start(chrome->path.string(), chrome_new_window_args(s->profile_dir));
    if (!helper) co_return opening_error(std::move(helper).error());
    // Chrome hands the request to the running browser and ends; dropping the handle leaves it
    // to be reaped then.
    co_return Ok{};
  }
  const StopSignal never;
  auto started = co_await ensure_running(never);
  if (started && !*started) co_return std::move(*started).error();
  co_return Ok{};
}

Task<void> YebBrowser::close() {
  auto s = state_;
  stop_presence_pill();
  s->closes.bump();
  if (auto url = co_await s->current_url()) {
    co_await ask_browser_to_quit(s->ex, *url, s->limits.browser_close_answer);
  }
  std::optional<BrowserChild> held;
  {
    std::lock_guard lock(s->child_mu);
    held = std::move(s->child);
    s->child.reset();
  }
  if (held) {
    const bool ended = co_await held->wait_exit(s->ex, s->limits.browser_close_exit);
    if (!ended) co_await held->kill(s->ex);
  }
  auto file = devtools_port_file(s->profile_dir);
  auto remove = [file] {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  };
  (void)co_await run_blocking_for(s->blocking, s->limits.browser_close_exit, std::move(remove));
}

void YebBrowser::start_presence_pill() {
  auto& s = *state_;
  std::lock_guard lock(s.users_mu);
  if (s.users++ != 0) return;
  stop_pill_locked(s);
  StopSignal stop;
  s.pill_stop = stop;
  s.pill_ended = spawn(s.ex, pill_after(s.pill_ended, s.profile_dir, s.blocking, stop, s.limits), "presence-pill");
}

void YebBrowser::end_browser_stream() {
  auto& s = *state_;
  std::lock_guard lock(s.users_mu);
  if (s.users == 0) return;
  if (--s.users == 0) stop_pill_locked(s);
}

std::uint64_t YebBrowser::users() const {
  std::lock_guard lock(state_->users_mu);
  return state_->users;
}

void YebBrowser::stop_presence_pill() {
  std::lock_guard lock(state_->users_mu);
  stop_pill_locked(*state_);
}

std::optional<pid_t> YebBrowser::held_pid() const {
  if (!state_->holds_live_child()) return std::nullopt;
  std::lock_guard lock(state_->child_mu);
  if (!state_->child) return std::nullopt;
  return state_->child->pid();
}

}  // namespace marn
