#include "core/app/main_thread_dispatcher.hpp"

#include <mutex>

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

}  // namespace marn
