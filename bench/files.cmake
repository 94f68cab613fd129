# Pulling and pushing 1 GiB through the devbox beside cat of the same bytes (run by hand; prints
# its figures). Build it without sanitizers for meaningful numbers.
if(NOT MARN_FUZZ)
  add_executable(files_bench ${CMAKE_CURRENT_LIST_DIR}/files_bench.cpp)
  target_compile_options(files_bench PRIVATE ${MARN_WARNINGS})
  target_link_libraries(files_bench PRIVATE marn_file_service marn_zoza marn_zoza_control marn_devbox_client)
endif()
