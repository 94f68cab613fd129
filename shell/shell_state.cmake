# The shell's state: the update status, the state snapshot and its status line, the refresh
# every change ends with, the watchers, and the settings, approval and screen commands.
if(MARN_FUZZ)
  return()
endif()
set(_shs ${CMAKE_CURRENT_LIST_DIR})

marn_library(marn_shell_state
  SOURCES ${_shs}/update_state.cpp ${_shs}/state_view.cpp ${_shs}/status_line.cpp ${_shs}/refresh.cpp
           ${_shs}/watchers.cpp ${_shs}/state_steps.cpp
  DEPS marn_state marn_settings_ops marn_control_plane_core marn_zoza_control marn_async marn_shell_tray)

marn_test(shell_state_view_test SOURCES ${_shs}/tests/state_view_test.cpp
  LIBS marn_shell_state marn_shell_fake marn_zoza_file)

marn_test(shell_watchers_test SOURCES ${_shs}/tests/watchers_test.cpp
  LIBS marn_shell_state marn_shell_fake marn_zoza_file)

# The page's settings, approval and screen commands.
marn_library(marn_shell_settings_commands
  SOURCES ${_shs}/settings_commands.cpp ${_shs}/activity_reader.cpp
  DEPS marn_shell_state marn_settings_ops marn_screen_sessions marn_control_plane_core marn_process marn_text)
if(TARGET marn_shell_commands)
  target_link_libraries(marn_shell_commands INTERFACE marn_shell_settings_commands)
endif()

marn_test(shell_settings_commands_test SOURCES ${_shs}/tests/settings_commands_test.cpp
  LIBS marn_shell_settings_commands marn_shell_fake marn_zoza_file)

# Setup's steps for the state: the update state, the watchers and the ticker.
if(TARGET marn_shell_setup)
  target_link_libraries(marn_shell_setup PUBLIC marn_shell_state marn_serve_stream)
endif()

# The window raised for the box's first question, in the real app under Xvfb (the rig of
# app_webdriver_test.py).
if(MARN_TESTS AND TARGET vantrel-marn)
  add_test(NAME app_raise_test
    COMMAND /usr/bin/python3 ${_shs}/tests/app_raise_test.py $<TARGET_FILE:vantrel-marn> ${CMAKE_SOURCE_DIR})
  set_tests_properties(app_raise_test PROPERTIES TIMEOUT 300 RESOURCE_LOCK marn_real_app)
endif()
