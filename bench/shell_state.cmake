# The shell's state figures: get_state on a busy core, the activity view beside tail, refreshes
# per second. A plain program that prints its figures; run it from a build without sanitizers.
# It plays the desktop with the shell tests' fake, which test builds have.
if(NOT MARN_FUZZ AND MARN_TESTS)
  add_executable(shell_state_bench ${CMAKE_CURRENT_LIST_DIR}/shell_state_bench.cpp)
  target_compile_options(shell_state_bench PRIVATE ${MARN_WARNINGS})
  target_link_libraries(shell_state_bench PRIVATE marn_shell_settings_commands marn_shell_fake marn_zoza_file)
endif()
