# The shell's linking, unlinking, self-update and browser and folder commands.
if(MARN_FUZZ)
  return()
endif()
set(_pair ${CMAKE_CURRENT_LIST_DIR})

marn_library(marn_shell_pair
  SOURCES ${_pair}/zoza_env.cpp ${_pair}/pairing_commands.cpp ${_pair}/unlink.cpp ${_pair}/updater.cpp
    ${_pair}/browser_commands.cpp
  DEPS marn_pairing marn_control_plane marn_control_plane_core marn_zoza_control marn_serve_stream marn_state
       marn_app_context marn_shell_state marn_minisign marn_semver marn_safe_fs marn_settings_ops marn_async)

# The app's command bodies and setup's update step come from here.
target_link_libraries(marn_shell_commands INTERFACE marn_shell_pair)
target_link_libraries(marn_shell_setup PUBLIC marn_shell_pair)

# The GTK desktop's folder chooser and start at login.
if(TARGET marn_shell_gtk)
  target_link_libraries(marn_shell_gtk PUBLIC marn_autostart marn_folder_picker marn_url_opener)
endif()

marn_test(shell_pairing_test SOURCES ${_pair}/tests/pairing_test.cpp
  LIBS marn_shell_pair marn_shell_fake marn_zoza_harness)

marn_test(shell_updater_test SOURCES ${_pair}/tests/updater_test.cpp
  LIBS marn_shell_pair marn_shell_fake marn_zoza_harness)
marn_test(shell_browser_commands_test SOURCES ${_pair}/tests/browser_commands_test.cpp
  LIBS marn_shell_pair marn_shell_fake marn_zoza_harness)

if(TARGET shell_updater_test)
  target_compile_definitions(shell_updater_test PRIVATE MARN_THROWAWAY_KEY_DIR="${MARN_THROWAWAY_KEY_DIR}")
endif()

# g++ 12 wrongly reports Asio's coroutine frames as freed by a mismatched operator delete.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${_pair}/pairing_commands.cpp ${_pair}/unlink.cpp ${_pair}/updater.cpp
    ${_pair}/browser_commands.cpp
    ${_pair}/browser_commands.cpp
    ${_pair}/tests/pairing_test.cpp ${_pair}/tests/updater_test.cpp ${_pair}/tests/browser_commands_test.cpp PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
endif()

# Linking and unlinking from the page of the real app, on the rig of app_webdriver_test.py.
if(MARN_TESTS AND TARGET vantrel-marn)
  add_test(NAME app_pairing_webdriver_test
    COMMAND /usr/bin/python3 ${_pair}/tests/app_pairing_webdriver_test.py $<TARGET_FILE:vantrel-marn> ${CMAKE_SOURCE_DIR})
  set_tests_properties(app_pairing_webdriver_test PROPERTIES TIMEOUT 600 RESOURCE_LOCK marn_real_app)
endif()
