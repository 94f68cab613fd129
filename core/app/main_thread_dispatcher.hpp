#pragma once

// The main-thread dispatcher interface the shell fills, its one process-wide slot and
// run_on_main_thread. Owned by core/app; installed before open_core.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/base/durations.hpp"
#include "core/base/error.hpp"

namespace marn {

// One job for the main thread: a callable without arguments or result, run at most once, movable
// to another thread. Unlike std::function it may own move-only state such as a reply sender.
class MainThreadJob {
 public:
  MainThreadJob() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MainThreadJob>>>
  MainThreadJob(F&& f)  // NOLINT: implicit, so a lambda can be handed over as it is
      : body_(std::make_unique<Body<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const { return body_ != nullptr; }
  // Runs the job and leaves this empty; an empty job does nothing.
  void operator()() {
    auto body = std::move(body_);
    if (body) body->run();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Body final : Base {
    explicit Body(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> body_;
};

// How the core gets a job run on the app's main thread. The shell installs its implementation
// once at start-up; safe to call from any thread.
class MainThreadDispatcher {
 public:
  virtual ~MainThreadDispatcher() = default;

  // On the main thread itself the job runs at once, before the call returns, and the answer is
  // true. Elsewhere the job is queued behind what was queued before it and the answer is true
  // once it is queued; it never waits for the job, which answers through its own reply channel.
  // False when the event loop is gone: the job is then dropped unrun.
  virtual bool dispatch(MainThreadJob job) = 0;
};

// The process-wide slot. Installing replaces (and drops) an earlier dispatcher. The slot's lock
// is held only to swap the handle in or copy it out; no job runs under it.
void install_main_thread_dispatcher(std::shared_ptr<MainThreadDispatcher> dispatcher);
// The installed dispatcher, or null before the shell installed one.
std::shared_ptr<MainThreadDispatcher> main_thread_dispatcher();

// Set by the shell right after it installed its dispatcher, never cleared: whether questions
// for the desktop can be put to a running app.
void set_dispatcher_installed();
bool dispatcher_installed();

// Runs `body` on the app's main thread through the installed dispatcher and waits for it, up to
// `limit` (the core's main-thread job limit). On the main thread itself it runs at once.
// Each failure names the job:
//   no dispatcher installed  "{} has to happen on the app's main thread, and this program has none to offer"
//   dispatcher refused       "{}: the app is shutting down"
//   no answer in time, or the job dropped unrun
//                            "{}: the app's main thread didn't answer within 5 s"
//   the job threw            "{} failed on the main thread"
// After a time-out the job may still run later; whatever it returns is then dropped.
Result<void> run_job_on_main_thread(std::string_view job_name, MainThreadJob body, std::chrono::milliseconds limit);

// The same for a job with a value: the job's value, or one of the failures above.
template <class F>
auto run_on_main_thread(std::string_view job_name, F job,
                        std::chrono::milliseconds limit = Durations{}.main_thread_job) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return run_job_on_main_thread(job_name, MainThreadJob(std::move(job)), limit);
  } else {
    // Shared with the job, which may outlive this call after a time-out; read only once the job
    // has reported that it ended, which orders its write before the read.
    auto value = std::make_shared<std::optional<R>>();
    auto ran = run_job_on_main_thread(job_name, MainThreadJob([value, job = std::move(job)]() mutable {
      value->emplace(job());
    }), limit);
    if (!ran) return Result<R>(std::move(ran).error());
    return Result<R>(std::move(**value));
  }
}

}  // namespace marn
