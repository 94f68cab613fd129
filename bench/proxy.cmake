# The home-internet proxy's benchmark: proxied streams from the native box peer against direct
# TCP from the same peer, inside a network namespace of its own. A plain program that prints its
# figures; run it from a build without sanitizers.
if(NOT MARN_FUZZ)
  add_executable(proxy_bench ${CMAKE_CURRENT_LIST_DIR}/proxy_bench.cpp)
  target_compile_options(proxy_bench PRIVATE ${MARN_WARNINGS})
  target_compile_definitions(proxy_bench PRIVATE MARN_BOX_PEER="$<TARGET_FILE:box_peer>")
  add_dependencies(proxy_bench box_peer)
  target_link_libraries(proxy_bench PRIVATE marn_serve_stream marn_zoza marn_zoza_control marn_netns_harness marn_devbox_client
    marn_boost)
endif()
