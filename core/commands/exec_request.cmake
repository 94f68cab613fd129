# The pure side of the commands service: what a command line starts and what a folder asks
# about it, and the exec request with its shell and child command.
marn_library(marn_command_line
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  DEPS marn_text ICU::uc)
marn_library(marn_exec_request
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/exec_request.cpp
  DEPS marn_command_line marn_json marn_text marn_error ICU::uc OpenSSL::Crypto)

marn_test(commands_command_line_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/command_line_test.cpp
  LIBS marn_command_line)
marn_test(commands_exec_request_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/exec_request_test.cpp
  LIBS marn_exec_request)
