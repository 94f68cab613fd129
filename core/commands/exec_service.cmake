# Running a command's child process, and the exec service that serves an exec stream with it.
set(_exec ${CMAKE_CURRENT_LIST_DIR})
if(MARN_FUZZ)
  return()
endif()

# A child in its own process group: spawn, pipes, pidfd, the group kill and reaping.
marn_library(marn_process SOURCES ${_exec}/process.cpp DEPS marn_exec_request marn_async marn_boost)

marn_test(commands_process_test SOURCES ${_exec}/tests/process_test.cpp LIBS marn_process)

set(_exec_coroutine_sources ${_exec}/process.cpp)
set(_exec_coroutine_tests commands_process_test)
if(EXISTS ${_exec}/exec_service.cpp)
  # One exec stream: the request, the question, the run with its output, the end.
  marn_library(marn_exec_service SOURCES ${_exec}/exec_service.cpp
    DEPS marn_process marn_exec_request marn_command_line marn_folders marn_ask_person
         marn_service_stream marn_core_state marn_text marn_clock marn_async)
  list(APPEND _exec_coroutine_sources ${_exec}/exec_service.cpp)
endif()
if(EXISTS ${_exec}/tests/exec_service_test.cpp)
  marn_test(commands_exec_service_test SOURCES ${_exec}/tests/exec_service_test.cpp
    LIBS marn_exec_service marn_frame marn_message)
  list(APPEND _exec_coroutine_tests commands_exec_service_test)
endif()
# The whole road through the devbox: the box runs a command, reads its output, kills one.
if(EXISTS ${_exec}/tests/exec_devbox_test.cpp)
  marn_test(commands_exec_devbox_test SOURCES ${_exec}/tests/exec_devbox_test.cpp
    LIBS marn_exec_service marn_zoza_harness)
  list(APPEND _exec_coroutine_tests commands_exec_devbox_test)
endif()

# g++ 12 wrongly reports Asio's coroutine frames as freed by a mismatched operator delete.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${_exec_coroutine_sources} PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
  foreach(_t ${_exec_coroutine_tests})
    if(TARGET ${_t})
      target_compile_options(${_t} PRIVATE -Wno-mismatched-new-delete)
    endif()
  endforeach()
endif()
