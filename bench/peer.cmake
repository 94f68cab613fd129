# The benchmarks' native box: one thread, its own frame code, no part of the core linked in.
if(NOT MARN_FUZZ)
  add_executable(box_peer ${CMAKE_CURRENT_LIST_DIR}/peer/box_peer.cpp)
  target_compile_options(box_peer PRIVATE ${MARN_WARNINGS} -O2)
  target_link_libraries(box_peer PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
