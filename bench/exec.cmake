# The exec figure: a command's standard output through the zoza to the native box peer, beside a
# pipe between two processes and the bare tunnel. A plain program that prints its figures; run it
# from a build without sanitizers.
if(NOT MARN_FUZZ)
  add_executable(exec_bench ${CMAKE_CURRENT_LIST_DIR}/exec_bench.cpp)
  target_compile_options(exec_bench PRIVATE ${MARN_WARNINGS})
  target_compile_definitions(exec_bench PRIVATE MARN_BOX_PEER="$<TARGET_FILE:box_peer>")
  add_dependencies(exec_bench box_peer)
  target_link_libraries(exec_bench PRIVATE marn_exec_service marn_zoza marn_zoza_control marn_devbox_client marn_boost)
endif()
