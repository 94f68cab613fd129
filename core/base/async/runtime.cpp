#include "core/base/async/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace marn {

namespace {

constexpr auto kForcedGrace = std::chrono::seconds(1);

}  // namespace

struct Runtime::Loop {
  boost::asio::io_context ctx{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{ctx.get_executor()};
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;

  void run() {
    for (;;) {
      try {
        ctx.run();
        break;
      } catch (const std::exception& e) {
        // Handlers of ours don't throw; a library's might. The loop must go on for the rest.
        std::fprintf(stderr, "vantrel-marn: the runtime loop caught an exception: %s\n", e.what());
      }
    }
    std::lock_guard lock(m);
    ended = true;
    cv.notify_all();
  }
};

Runtime::Runtime(std::size_t blocking_threads)
    : loop_(std::make_shared<Loop>()),
      tracker_(std::make_shared<detail::TaskTracker>()),
      pool_(blocking_threads) {
  thread_ = std::thread([loop = loop_] { loop->run(); });
}

Runtime::~Runtime() {
  if (!shut_down_) {
    shutdown(deadline(std::chrono::seconds(5)));
  } else if (thread_.joinable()) {
    join(deadline(std::chrono::seconds(5)));
  }
  if (thread_.joinable()) thread_.detach();  // only when it did not end in time; it holds the loop
}

Executor Runtime::executor() const { return loop_->ctx.get_executor(); }

Flag Runtime::spawn(Task<void> task, std::string name) {
  return detail::spawn_tracked(executor(), std::move(task), std::move(name), tracker_);
}

std::uint64_t Runtime::escaped_exceptions() const { return tracker_->escaped.load(); }

std::size_t Runtime::live_tasks() const {
  std::lock_guard lock(tracker_->m);
  return tracker_->live;
}

bool Runtime::on_runtime_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

void Runtime::stop() {
  shut_down_ = true;
  stop_.request_stop();
  loop_->work.reset();
  loop_->ctx.stop();
  pool_.stop();
}

bool Runtime::join(Deadline d) {
  if (on_runtime_thread()) throw std::logic_error("Runtime::join called on the runtime thread");
  bool pool_joined = pool_.join(d);
  bool loop_ended;
  {
    std::unique_lock lock(loop_->m);
    loop_ended = loop_->cv.wait_until(lock, d.at, [&] { return loop_->ended; });
  }
  if (loop_ended && thread_.joinable()) thread_.join();
  return pool_joined && loop_ended;
}

bool Runtime::shutdown(Deadline d) {
  if (on_runtime_thread()) throw std::logic_error("Runtime::shutdown called on the runtime thread");
  stop_.request_stop();
  bool clean;
  {
    std::unique_lock lock(tracker_->m);
    clean = tracker_->cv.wait_until(lock, d.at, [&] { return tracker_->live == 0; });
  }
  stop();
  // A forced loop ends after the handler it runs, which is at once unless one blocks: give it a
  // moment even when waiting for the tasks used up the deadline.
  bool joined = join(Deadline{std::max(d.at, SteadyClock::now() + kForcedGrace)});
  return clean && joined;
}

}  // namespace marn
