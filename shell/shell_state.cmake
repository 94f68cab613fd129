# The shell's state: the update status, the state snapshot and its status line, the refresh
# every change ends with, the watchers, and the settings, approval and screen commands.
if(MARN_FUZZ)
  return()
endif()
set(_shs ${CMAKE_CURRENT_LIST_DIR})

# Until the tray's own library lands, its update is a stub.
marn_library(marn_shell_tray_stub SOURCES ${_shs}/tray_stub.cpp DEPS marn_error)

marn_library(marn_shell_state
  SOURCES ${_shs}/update_state.cpp ${_shs}/state_view.cpp ${_shs}/status_line.cpp ${_shs}/refresh.cpp
  DEPS marn_state marn_settings_ops marn_control_plane_core marn_async marn_shell_tray_stub)

marn_test(shell_state_view_test SOURCES ${_shs}/tests/state_view_test.cpp
  LIBS marn_shell_state marn_shell_fake marn_zoza_file)
