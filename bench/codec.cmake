# The wire codecs' benchmark: a plain program that prints its figures. Run it from a build
# without sanitizers for meaningful numbers.
if(NOT MARN_FUZZ)
  add_executable(codec_bench ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp)
  target_compile_options(codec_bench PRIVATE ${MARN_WARNINGS})
  target_link_libraries(codec_bench PRIVATE marn_frame marn_message)
endif()
