# Key combinations and the steps that press and release them.
marn_library(marn_keys SOURCES ${CMAKE_CURRENT_LIST_DIR}/keys.cpp
  DEPS marn_desktop_backend marn_command_line marn_text ICU::uc fmt::fmt)

marn_test(screen_keys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/keys_test.cpp LIBS marn_keys)
