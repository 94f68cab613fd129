# The settings operations: tiers, pause, folders, screen settings and the permissions view.
set(_ops ${CMAKE_CURRENT_LIST_DIR})
if(MARN_FUZZ)
  return()
endif()

marn_library(marn_settings_ops SOURCES ${_ops}/settings_ops.cpp
  DEPS marn_core_state marn_folders marn_activity marn_screen_control marn_clock marn_json marn_async)

marn_test(app_settings_ops_test SOURCES ${_ops}/tests/settings_ops_test.cpp
  LIBS marn_settings_ops marn_zoza_file)

# g++ 12 wrongly reports Asio's coroutine frames as freed by a mismatched operator delete.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${_ops}/settings_ops.cpp PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
  if(TARGET app_settings_ops_test)
    target_compile_options(app_settings_ops_test PRIVATE -Wno-mismatched-new-delete)
  endif()
endif()
