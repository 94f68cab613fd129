# The update check's signature verification of a large package beside minisign -Vm. A plain
# program that prints its figures; run it from a build without sanitizers.
if(NOT MARN_FUZZ)
  add_executable(update_bench ${CMAKE_CURRENT_LIST_DIR}/update_bench.cpp)
  target_compile_options(update_bench PRIVATE ${MARN_WARNINGS} -Wno-mismatched-new-delete)
  target_link_libraries(update_bench PRIVATE marn_shell_pair)
endif()
