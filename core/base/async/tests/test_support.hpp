#pragma once

// Helpers of the async toolkit's own tests: running a task body on the runtime with a limit.

#include <chrono>

#include <gtest/gtest.h>

#include "core/base/async/async.hpp"

namespace marn::testing {

using namespace std::chrono_literals;

// Generous: only a broken wait ever reaches it.
constexpr auto kLong = 10s;

// Runs a test body on the runtime and gives its result to the test's thread.
template <class T>
auto run(Runtime& rt, Task<T> task) {
  auto got = block_on(rt, std::move(task), deadline(kLong));
  EXPECT_TRUE(got.has_value()) << "the task did not finish in time";
  return got;
}

}  // namespace marn::testing
