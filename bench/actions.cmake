# The click and type actions through run_action beside xdotool (run by hand; prints them).
if(NOT MARN_FUZZ)
  add_executable(actions_bench ${CMAKE_CURRENT_LIST_DIR}/actions_bench.cpp)
  target_compile_options(actions_bench PRIVATE ${MARN_WARNINGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(actions_bench PRIVATE -Wno-mismatched-new-delete)
  endif()
  target_link_libraries(actions_bench PRIVATE marn_actions marn_x11 marn_xvfb_harness)
endif()
