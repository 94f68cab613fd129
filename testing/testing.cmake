# The test kit. Its lower part (temporary folders, the waits by the clock, the activity-line
# readers, the box's half of a stream) is header-only and serves the tests of every layer; testing/app/ holds the devbox-linked fixture, which builds a Core and so
# serves only tests that may reach core/app.
if(NOT MARN_TESTS OR MARN_FUZZ)
  return()
endif()

add_library(marn_testing INTERFACE)
target_link_libraries(marn_testing INTERFACE marn_common)

add_library(marn_zoza_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/app/zoza_harness.cpp)
target_compile_options(marn_zoza_harness PRIVATE ${MARN_WARNINGS})
target_link_libraries(marn_zoza_harness PUBLIC marn_testing marn_zoza marn_zoza_control marn_devbox_client
  GTest::gtest)
