# The approvals and running-commands registers.
marn_library(marn_oversight SOURCES ${CMAKE_CURRENT_LIST_DIR}/oversight.cpp DEPS marn_async)

marn_test(commands_oversight_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/oversight_test.cpp
  LIBS marn_oversight)
