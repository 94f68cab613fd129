# Yeb's browser stream: DevTools messages and bytes through serve_browser against a direct
# client to the same chromium, and the cold start against chromium started directly. A plain
# program that prints its figures; run it from a build without sanitizers.
if(NOT MARN_FUZZ)
  add_executable(browser_bench ${CMAKE_CURRENT_LIST_DIR}/browser_bench.cpp)
  target_compile_options(browser_bench PRIVATE ${MARN_WARNINGS})
  target_link_libraries(browser_bench PRIVATE marn_browser_stream marn_core_state marn_browser_harness marn_async marn_boost)
endif()
