# Web access: serving each accepted stream by its kind, and the home-internet proxy.
set(_web ${CMAKE_CURRENT_LIST_DIR})
if(MARN_FUZZ)
  return()
endif()

marn_library(marn_proxy SOURCES ${_web}/proxy.cpp
  DEPS marn_stream_task marn_host_policy marn_core_state marn_activity_task marn_clock marn_async marn_boost)
marn_library(marn_serve_stream SOURCES ${_web}/serve_stream.cpp
  DEPS marn_proxy marn_exec_service marn_file_service marn_screen_service marn_stream_task)

# Test support: a network namespace of the test's own, and destinations for the proxy.
add_library(marn_netns_harness STATIC ${_web}/tests/netns.cpp ${_web}/tests/tcp_server.cpp)
target_compile_options(marn_netns_harness PRIVATE ${MARN_WARNINGS})
target_link_libraries(marn_netns_harness PUBLIC marn_common marn_error marn_devbox_client)

marn_test(web_serve_stream_test SOURCES ${_web}/tests/serve_stream_test.cpp
  LIBS marn_serve_stream marn_core_state marn_frame)

# The whole road inside a namespace: the devbox opens home-internet streams through a real
# connection of the core to real destinations.
marn_test(web_proxy_test SOURCES ${_web}/tests/proxy_test.cpp
  LIBS marn_serve_stream marn_zoza_harness marn_netns_harness)
