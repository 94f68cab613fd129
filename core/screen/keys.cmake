# Key combinations and the steps that press and release them.
marn_library(marn_keys SOURCES ${CMAKE_CURRENT_LIST_DIR}/keys.cpp
  DEPS marn_desktop_backend marn_command_line marn_text ICU::uc fmt::fmt)

marn_test(screen_keys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/keys_test.cpp LIBS marn_keys)

# What the actions share to aim and guard their input.
marn_library(marn_targets SOURCES ${CMAKE_CURRENT_LIST_DIR}/targets.cpp
  DEPS marn_keys marn_screen_control marn_json marn_text marn_command_line ICU::uc fmt::fmt)

marn_test(screen_targets_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/targets_test.cpp LIBS marn_targets)
