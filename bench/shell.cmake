# The shell's page bridge and start to first paint beside bare WebKitGTK (run by hand; prints
# them). Run it from a build without sanitizers for meaningful numbers.
if(NOT MARN_FUZZ)
  add_executable(shell_bench ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp)
  target_compile_options(shell_bench PRIVATE ${MARN_WARNINGS})
  target_link_libraries(shell_bench PRIVATE marn_shell_gtk marn_shell_bridge marn_shell_commands marn_xvfb_harness
    marn_app_context marn_embedded_ui marn_state marn_async)
endif()
