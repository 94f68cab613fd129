#include "core/base/async/blocking.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace marn {

struct BlockingPool::Impl {
  explicit Impl(std::size_t threads) : pool(threads == 0 ? 1 : threads) {}
  boost::asio::thread_pool pool;
  std::mutex m;
  std::condition_variable cv;
  bool joined = false;
  std::thread joiner;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_shared<Impl>(threads)) {}

BlockingPool::~BlockingPool() {
  stop();
  if (!join(deadline(std::chrono::seconds(10)))) {
    // The joiner holds the pool and frees it when the last busy job ends.
    std::lock_guard lock(impl_->m);
    impl_->joiner.detach();
  }
}

void BlockingPool::post(std::function<void()> job) { boost::asio::post(impl_->pool, std::move(job)); }

void BlockingPool::stop() { impl_->pool.stop(); }

bool BlockingPool::join(Deadline d) {
  std::unique_lock lock(impl_->m);
  if (!impl_->joined && !impl_->joiner.joinable()) {
    // asio::thread_pool::join has no limit, so a thread of ours waits for it.
    impl_->joiner = std::thread([impl = impl_] {
      impl->pool.join();
      std::lock_guard l(impl->m);
      impl->joined = true;
      impl->cv.notify_all();
    });
  }
  if (!impl_->cv.wait_until(lock, d.at, [&] { return impl_->joined; })) return false;
  if (impl_->joiner.joinable()) impl_->joiner.join();
  return true;
}

}  // namespace marn
