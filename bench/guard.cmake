# The DevTools guard and the browser's proxy: guarded messages against a plain JSON parse and
# write of the same, and bytes through the proxy against direct TCP, in a network namespace of
# its own. A plain program that prints its figures; run it from a build without sanitizers.
if(NOT MARN_FUZZ)
  add_executable(guard_bench ${CMAKE_CURRENT_LIST_DIR}/guard_bench.cpp)
  target_compile_options(guard_bench PRIVATE ${MARN_WARNINGS})
  target_link_libraries(guard_bench PRIVATE marn_cdp_guard marn_browser_proxy marn_netns_harness marn_async marn_boost)
endif()
