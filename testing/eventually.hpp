#pragma once

// The test kit's wait for a condition: polls until it holds or a limit passes. Shared by the
// tests of every layer.

#include <chrono>
#include <thread>

#include "core/base/clock.hpp"

namespace marn::testing {

// Polls `pred` until it holds or `limit` passes; gives its last answer.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = SteadyClock::now() + limit;
  while (SteadyClock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace marn::testing
