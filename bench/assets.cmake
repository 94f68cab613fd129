# The embedded web UI's benchmark: get beside zlib's inflate and a plain copy. Run it from a
# build without sanitizers for meaningful numbers.
if(NOT MARN_FUZZ)
  find_package(ZLIB REQUIRED)
  add_executable(assets_bench ${CMAKE_CURRENT_LIST_DIR}/assets_bench.cpp)
  target_compile_options(assets_bench PRIVATE ${MARN_WARNINGS})
  target_link_libraries(assets_bench PRIVATE marn_embedded_ui marn_assets ZLIB::ZLIB)
endif()
