# The computer-use actions the screen service runs.
marn_library(marn_actions SOURCES ${CMAKE_CURRENT_LIST_DIR}/actions.cpp
  DEPS marn_targets marn_keys marn_screen_sessions marn_take_screenshot marn_screen_service)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/actions.cpp PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
endif()

marn_test(screen_actions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/actions_test.cpp LIBS marn_actions)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET screen_actions_test)
  target_compile_options(screen_actions_test PRIVATE -Wno-mismatched-new-delete)
endif()
