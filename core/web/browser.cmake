# Yeb's browser: finding Chrome, starting and closing it, its DevTools endpoint, the presence
# label.
set(_browser ${CMAKE_CURRENT_LIST_DIR})
if(MARN_FUZZ)
  return()
endif()

marn_library(marn_yeb_browser
  SOURCES ${_browser}/browser_profile.cpp ${_browser}/browser_child.cpp ${_browser}/devtools_url.cpp
          ${_browser}/devtools_socket.cpp ${_browser}/presence_pill.cpp ${_browser}/yeb_browser.cpp
  DEPS marn_process marn_durable_file marn_ws_client marn_browser_proxy marn_activity marn_text marn_clock marn_async
       CURL::libcurl)

# The browser stream and its relay.
marn_library(marn_browser_stream SOURCES ${_browser}/browser_stream.cpp ${_browser}/relay_queue.cpp
  DEPS marn_yeb_browser marn_cdp_guard marn_stream_task marn_message marn_activity_task)

# Test support: a chromium of the test's own, driven over DevTools.
add_library(marn_browser_harness STATIC ${_browser}/tests/browser_harness.cpp)
target_compile_options(marn_browser_harness PRIVATE ${MARN_WARNINGS})
target_link_libraries(marn_browser_harness PUBLIC marn_yeb_browser marn_common)

marn_test(web_browser_profile_test SOURCES ${_browser}/tests/browser_profile_test.cpp
  LIBS marn_yeb_browser marn_browser_harness marn_netns_harness)
marn_test(web_yeb_browser_test SOURCES ${_browser}/tests/yeb_browser_test.cpp
  LIBS marn_yeb_browser marn_browser_harness marn_netns_harness)

# The relay queue's bounds under withheld credit.
marn_test(web_relay_queue_test SOURCES ${_browser}/tests/relay_queue_test.cpp LIBS marn_browser_stream)

# The whole road: the devbox opens browser streams through a real connection of the core.
marn_test(web_browser_stream_test SOURCES ${_browser}/tests/browser_stream_test.cpp
  LIBS marn_serve_stream marn_zoza_harness marn_netns_harness marn_browser_harness)
