# Pulling and pushing 1 GiB through the zoza to the native box peer, beside a pipe between two
# processes and the bare tunnel (run by hand; prints its figures). Build it without sanitizers.
if(NOT MARN_FUZZ)
  add_executable(files_bench ${CMAKE_CURRENT_LIST_DIR}/files_bench.cpp)
  target_compile_options(files_bench PRIVATE ${MARN_WARNINGS})
  target_compile_definitions(files_bench PRIVATE MARN_BOX_PEER="$<TARGET_FILE:box_peer>")
  add_dependencies(files_bench box_peer)
  target_link_libraries(files_bench PRIVATE marn_file_service marn_zoza marn_zoza_control marn_devbox_client marn_boost)
endif()
