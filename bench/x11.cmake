# The X11 backend's figures beside the same work by xwd and xdotool (run by hand; prints them).
if(NOT MARN_FUZZ)
  add_executable(x11_bench ${CMAKE_CURRENT_LIST_DIR}/x11_bench.cpp)
  target_compile_options(x11_bench PRIVATE ${MARN_WARNINGS})
  target_link_libraries(x11_bench PRIVATE marn_x11 marn_xvfb_harness)
endif()
