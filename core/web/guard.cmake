# The DevTools command guard: pure code, so the fuzz build has it too.
set(_guard ${CMAKE_CURRENT_LIST_DIR})
marn_library(marn_cdp_guard SOURCES ${_guard}/cdp_guard.cpp DEPS marn_url marn_host_policy marn_text)

marn_test(web_cdp_guard_test SOURCES ${_guard}/tests/cdp_guard_test.cpp LIBS marn_cdp_guard)
