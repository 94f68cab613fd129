# Screen sessions over time: start, owner checks, hand-over and hand-back, the idle watch.
marn_library(marn_screen_sessions SOURCES ${CMAKE_CURRENT_LIST_DIR}/sessions.cpp
  DEPS marn_screen_control marn_activity_task marn_async marn_text marn_clock)

marn_test(screen_sessions_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sessions_test.cpp
  LIBS marn_screen_sessions)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/sessions.cpp PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
  if(TARGET screen_sessions_test)
    target_compile_options(screen_sessions_test PRIVATE -Wno-mismatched-new-delete)
  endif()
endif()

# The screen service: one request per stream, through the gates, the session and the action lock.
marn_library(marn_screen_service SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_service.cpp
  DEPS marn_screen_sessions marn_take_screenshot marn_service_stream marn_ask_person marn_activity_task)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/screen_service.cpp PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
endif()
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/screen_service_devbox_test.cpp)
  marn_test(screen_service_devbox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/screen_service_devbox_test.cpp
    LIBS marn_screen_service marn_actions marn_zoza_harness)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET screen_service_devbox_test)
    target_compile_options(screen_service_devbox_test PRIVATE -Wno-mismatched-new-delete)
  endif()
endif()
