# A screenshot's capture, scaling and encoding beside scrot and convert (run by hand; prints them).
if(NOT MARN_FUZZ)
  add_executable(screenshot_bench ${CMAKE_CURRENT_LIST_DIR}/screenshot_bench.cpp)
  target_compile_options(screenshot_bench PRIVATE ${MARN_WARNINGS})
  target_link_libraries(screenshot_bench PRIVATE marn_image_encode marn_x11 marn_xvfb_harness)
endif()
