# Web access: the home-internet proxy.
set(_web ${CMAKE_CURRENT_LIST_DIR})
if(MARN_FUZZ)
  return()
endif()

# Resolve and connect under the host policy, shared by both proxies; lookups on threads of their own.
marn_library(marn_dial SOURCES ${_web}/dial.cpp ${_web}/lookup_threads.cpp
  DEPS marn_host_policy marn_clock marn_async marn_boost)
marn_test(web_lookup_threads_test SOURCES ${_web}/tests/lookup_threads_test.cpp LIBS marn_dial)

marn_library(marn_proxy SOURCES ${_web}/proxy.cpp
  DEPS marn_dial marn_stream_task marn_host_policy marn_activity_task marn_clock marn_async marn_boost)
# The proxy Yeb's browser is started with.
marn_library(marn_browser_proxy SOURCES ${_web}/browser_proxy.cpp DEPS marn_dial marn_url marn_async marn_boost)

# Test support: a network namespace of the test's own, and destinations for the proxy.
add_library(marn_netns_harness STATIC ${_web}/tests/netns.cpp ${_web}/tests/tcp_server.cpp)
target_compile_options(marn_netns_harness PRIVATE ${MARN_WARNINGS})
target_link_libraries(marn_netns_harness PUBLIC marn_common marn_error marn_devbox_client)

# The whole road inside a namespace: the devbox opens home-internet streams through a real
# connection of the core to real destinations.
marn_test(web_proxy_test SOURCES ${_web}/tests/proxy_test.cpp
  LIBS marn_serve_stream marn_zoza_harness marn_netns_harness)

marn_test(web_browser_proxy_test SOURCES ${_web}/tests/browser_proxy_test.cpp
  LIBS marn_browser_proxy marn_netns_harness)
