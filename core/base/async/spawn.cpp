#include "core/base/async/spawn.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace marn {

namespace {

std::atomic<std::uint64_t> g_escaped{0};

void record_escape(const std::string& name, const std::exception_ptr& e, detail::TaskTracker* tracker) {
  g_escaped.fetch_add(1);
  if (tracker != nullptr) tracker->escaped.fetch_add(1);
  std::string what = "an unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
    // Not an std::exception: nothing more to say about it than that it happened.
  }
  std::fprintf(stderr, "vantrel-marn: task %s ended with an exception: %s\n", name.c_str(), what.c_str());
}

// Lives in the completion handler: its end is the task's end, whether the handler is called or
// destroyed with a context that shuts down.
class TaskEnd {
 public:
  TaskEnd(Flag done, std::shared_ptr<detail::TaskTracker> tracker)
      : done_(std::move(done)), tracker_(std::move(tracker)) {
    if (tracker_) {
      std::lock_guard lock(tracker_->m);
      ++tracker_->live;
    }
  }
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;
  ~TaskEnd() {
    done_.set();
    if (tracker_) {
      std::lock_guard lock(tracker_->m);
      --tracker_->live;
      tracker_->cv.notify_all();
    }
  }

 private:
  Flag done_;
  std::shared_ptr<detail::TaskTracker> tracker_;
};

}  // namespace

namespace detail {

Flag spawn_tracked(const Executor& ex, Task<void> task, std::string name, std::shared_ptr<TaskTracker> tracker) {
  Flag done;
  auto end = std::make_unique<TaskEnd>(done, tracker);
  boost::asio::co_spawn(ex, std::move(task),
                        [name = std::move(name), tracker = std::move(tracker), end = std::move(end)](
                            std::exception_ptr e) mutable {
                          if (e) record_escape(name, e, tracker.get());
                          end.reset();
                        });
  return done;
}

}  // namespace detail

Flag spawn(const Executor& ex, Task<void> task, std::string name) {
  return detail::spawn_tracked(ex, std::move(task), std::move(name), nullptr);
}

std::uint64_t escaped_task_exceptions() { return g_escaped.load(); }

}  // namespace marn
