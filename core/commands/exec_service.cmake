# Running a command's child process, and the exec service that serves an exec stream with it.
set(_exec ${CMAKE_CURRENT_LIST_DIR})
if(MARN_FUZZ)
  return()
endif()

# A child in its own process group: spawn, pipes, pidfd, the group kill and reaping.
marn_library(marn_process SOURCES ${_exec}/process.cpp DEPS marn_exec_request marn_async marn_boost)

marn_test(commands_process_test SOURCES ${_exec}/tests/process_test.cpp LIBS marn_process)

# One exec stream: the request, the question, the run with its output, the end.
marn_library(marn_exec_service SOURCES ${_exec}/exec_service.cpp
  DEPS marn_process marn_exec_request marn_command_line marn_folders marn_ask_person
       marn_service_stream marn_oversight marn_activity_task marn_text marn_clock marn_async)

marn_test(commands_exec_service_test SOURCES ${_exec}/tests/exec_service_test.cpp
  LIBS marn_exec_service marn_core_state marn_frame marn_message)
# The whole road through the devbox: the box runs a command, reads its output, kills one.
marn_test(commands_exec_devbox_test SOURCES ${_exec}/tests/exec_devbox_test.cpp
  LIBS marn_exec_service marn_zoza_harness)
