#pragma once

// A GoogleTest test that runs inside a network namespace of its own: in the outer process the
// test only runs itself again there (just this one test) and takes the result as its own.
//
//   TEST(ProxyRoad, CarriesBytes) {
//     MARN_TEST_IN_NETNS();
//     ... // from here on, inside the namespace
//   }

#include <gtest/gtest.h>

#include <string>

#include "core/web/tests/netns.hpp"

namespace marn::testing {

inline void rerun_current_test_in_netns() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  auto status = run_self_in_netns({filter});
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ(*status, 0) << "the test failed inside its network namespace (its output is above)";
}

}  // namespace marn::testing

#define MARN_TEST_IN_NETNS()                                 \
  do {                                                       \
    if (!::marn::testing::in_netns()) {                      \
      ::marn::testing::rerun_current_test_in_netns();        \
      return;                                                \
    }                                                        \
  } while (false)
