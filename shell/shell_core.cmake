# The shell's platform-neutral core: the command bridge, setup and wind-up, and the desktop fake
# the shell's tests use.
if(MARN_FUZZ)
  return()
endif()
set(_shell ${CMAKE_CURRENT_LIST_DIR})

# The command bodies: each part of the shell links its own library into marn_shell_commands.
add_library(marn_shell_commands INTERFACE)

# invoke_handler: the 30 names, their arguments, their answers. The bodies come from whoever links
# it (marn_shell_commands in the app, the echo bodies in its test).
marn_library(marn_shell_bridge SOURCES ${_shell}/bridge.cpp DEPS marn_json marn_async marn_error)

if(MARN_TESTS)
  # A Desktop without a display for the shell's tests.
  marn_library(marn_shell_fake SOURCES ${_shell}/tests/fake_desktop.cpp DEPS marn_main_thread marn_error)
  marn_test(shell_fake_desktop_test SOURCES ${_shell}/tests/fake_desktop_test.cpp LIBS marn_shell_fake)
  marn_test(shell_bridge_test SOURCES ${_shell}/tests/bridge_test.cpp ${_shell}/tests/echo_commands.cpp
    LIBS marn_shell_bridge marn_shell_fake marn_state marn_testing)
endif()

# The device name, the own-window provider, and setup with the wind-up.
marn_library(marn_shell_device_name SOURCES ${_shell}/device_name.cpp DEPS marn_command_line)
marn_library(marn_shell_own_windows SOURCES ${_shell}/own_windows.cpp DEPS marn_error)
marn_library(marn_shell_setup SOURCES ${_shell}/setup.cpp
  DEPS marn_shell_device_name marn_shell_own_windows marn_state marn_data_dir marn_main_thread marn_yeb_browser
       marn_secret_store marn_x11)

if(MARN_TESTS)
  marn_test(shell_device_name_test SOURCES ${_shell}/tests/device_name_test.cpp LIBS marn_shell_device_name marn_testing)
  marn_test(shell_own_windows_test SOURCES ${_shell}/tests/own_windows_test.cpp LIBS marn_shell_own_windows marn_shell_fake)
  marn_test(shell_setup_test SOURCES ${_shell}/tests/setup_test.cpp LIBS marn_shell_setup marn_shell_fake marn_testing)
endif()
