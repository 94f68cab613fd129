# The zoza's benchmark: throughput through the tunnel against a bare WebSocket and raw TCP to the
# native box peer, and the heap of idle streams. A plain program that prints its figures; run it
# from a build without sanitizers.
if(NOT MARN_FUZZ)
  add_executable(tunnel_bench ${CMAKE_CURRENT_LIST_DIR}/tunnel_bench.cpp)
  target_compile_options(tunnel_bench PRIVATE ${MARN_WARNINGS})
  target_compile_definitions(tunnel_bench PRIVATE MARN_BOX_PEER="$<TARGET_FILE:box_peer>")
  add_dependencies(tunnel_bench box_peer)
  target_link_libraries(tunnel_bench PRIVATE marn_zoza marn_zoza_control marn_devbox_client marn_boost)
endif()
