#include "core/app/main_thread_dispatcher.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "core/base/durations.hpp"

namespace marn {
namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<MainThreadDispatcher> dispatcher;
};

Slot& slot() {
  static Slot s;
  return s;
}

std::atomic<bool> installed_flag{false};

// The one-message channel from the job back to the caller of run_job_on_main_thread.
struct Reply {
  enum class Outcome { waiting, ran, threw, dropped };
  std::mutex mu;
  std::condition_variable cv;
  Outcome outcome = Outcome::waiting;

  void send(Outcome o) {
    {
      std::lock_guard lock(mu);
      if (outcome != Outcome::waiting) return;
      outcome = o;
    }
    cv.notify_all();
  }
};

// Owned by the job: a job that is dropped without having run (the event loop ended with it still
// queued) answers "dropped" from here, so its caller stops waiting at once.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<Reply> reply) : reply_(std::move(reply)) {}
  ReplySender(ReplySender&& o) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() {
    if (reply_) reply_->send(Reply::Outcome::dropped);
  }
  void send(Reply::Outcome o) {
    if (auto reply = std::move(reply_)) reply->send(o);
  }

 private:
  std::shared_ptr<Reply> reply_;
};

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{:g}", std::chrono::duration<double>(limit).count());
}

}  // namespace

void install_main_thread_dispatcher(std::shared_ptr<MainThreadDispatcher> dispatcher) {
  std::shared_ptr<MainThreadDispatcher> old;
  {
    std::lock_guard lock(slot().mu);
    old = std::exchange(slot().dispatcher, std::move(dispatcher));
  }
  // `old` is dropped here, outside the lock, in case its destructor touches the slot.
}

std::shared_ptr<MainThreadDispatcher> main_thread_dispatcher() {
  std::lock_guard lock(slot().mu);
  return slot().dispatcher;
}

void set_dispatcher_installed() { installed_flag.store(true); }
bool dispatcher_installed() { return installed_flag.load(); }

Result<void> run_job_on_main_thread(std::string_view job_name, MainThreadJob body, std::chrono::milliseconds limit) {
  auto dispatcher = main_thread_dispatcher();
  if (!dispatcher) {
    return Error(fmt::format("{} has to happen on the app's main thread, and this program has none to offer", job_name));
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  auto reply = std::make_shared<Reply>();
  MainThreadJob job([sender = ReplySender(reply), body = std::move(body)]() mutable {
    try {
      body();
      sender.send(Reply::Outcome::ran);
    } catch (...) {
      sender.send(Reply::Outcome::threw);
    }
  });
  if (!dispatcher->dispatch(std::move(job))) return Error(fmt::format("{}: the app is shutting down", job_name));
  dispatcher.reset();

  std::unique_lock lock(reply->mu);
  reply->cv.wait_until(lock, until, [&] { return reply->outcome != Reply::Outcome::waiting; });
  switch (reply->outcome) {
    case Reply::Outcome::ran:
      return {};
    case Reply::Outcome::threw:
      return Error(fmt::format("{} failed on the main thread", job_name));
    case Reply::Outcome::waiting:
    case Reply::Outcome::dropped:
      break;
  }
  return Error(fmt::format("{}: the app's main thread didn't answer within {} s", job_name, seconds_text(limit)));
}

}  // namespace marn
