#pragma once

// The test kit's waits by the clock, the only ones tests use: until a condition holds
// (eventually), that it keeps holding for a while (stays_for, for tests that must see that
// something does not happen), an act from outside after a delay (Later), and the time a stand-in
// spends on its own work (take_time). Shared by the tests of every layer.

#include <chrono>
#include <functional>
#include <thread>

#include "core/base/clock.hpp"

namespace marn::testing {

// How often both waits look again.
inline constexpr std::chrono::milliseconds kPollEvery{5};

// Polls `pred` every `every` until it holds or `limit` passes; gives its last answer.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = kPollEvery) {
  const auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

// Polls `pred` every `every` for `span`; false as soon as it fails once. What a test uses to see
// that something doesn't happen within a time: the span is as long as the thing would take to
// show.
template <class P>
bool stays_for(std::chrono::milliseconds span, P pred, std::chrono::milliseconds every = kPollEvery) {
  const auto until = SteadyClock::now() + span;
  while (SteadyClock::now() < until) {
    if (!pred()) return false;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

// Runs `act` on a thread of its own after `delay`: someone outside (the person at the computer,
// a stopper, a killer of a process) who acts while the test's thread is blocked in the call under
// test. Joined when it goes out of scope.
class Later {
 public:
  Later(std::chrono::microseconds delay, std::function<void()> act)
      : thread_([delay, act = std::move(act)] {
          std::this_thread::sleep_for(delay);
          act();
        }) {}
  Later(const Later&) = delete;
  Later& operator=(const Later&) = delete;
  ~Later() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// The time a stand-in (a slow server, a command that ends a while after its stop) spends on its
// own work before it goes on. Never a wait for something to happen: that is `eventually`.
inline void take_time(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

}  // namespace marn::testing
