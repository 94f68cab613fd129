# The DevTools command guard: pure code, so the fuzz build has it too.
set(_guard ${CMAKE_CURRENT_LIST_DIR})
marn_library(marn_cdp_guard SOURCES ${_guard}/cdp_guard.cpp DEPS marn_url marn_host_policy marn_text)

marn_test(web_cdp_guard_test SOURCES ${_guard}/tests/cdp_guard_test.cpp LIBS marn_cdp_guard)

# The guard against chromium itself: the URL parser's hosts and targets learnt from its messages.
if(NOT MARN_FUZZ)
  add_library(marn_chromium_harness STATIC ${_guard}/tests/chromium.cpp)
  target_compile_options(marn_chromium_harness PRIVATE ${MARN_WARNINGS})
  target_link_libraries(marn_chromium_harness PUBLIC marn_common marn_boost)
endif()
marn_test(web_chromium_guard_test SOURCES ${_guard}/tests/chromium_guard_test.cpp
  LIBS marn_cdp_guard marn_chromium_harness marn_netns_harness)
marn_test(web_browser_road_test SOURCES ${_guard}/tests/browser_road_test.cpp
  LIBS marn_browser_proxy marn_chromium_harness marn_netns_harness)
