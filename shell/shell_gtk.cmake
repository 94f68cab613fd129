# The shell on GTK and WebKitGTK, and the program vantrel-marn. After shell_core.cmake, whose
# marn_shell_commands it adds a body to.
if(MARN_FUZZ)
  return()
endif()
# Lets WebKitWebDriver drive window "main" (--automation). Test builds only.
option(MARN_AUTOMATION "Build vantrel-marn with --automation for WebKitWebDriver" ${MARN_TESTS})

set(SHELL_GTK_DIR ${CMAKE_CURRENT_LIST_DIR})
marn_library(marn_shell_gtk
  SOURCES ${SHELL_GTK_DIR}/gtk_shell_desktop.cpp
  DEPS marn_gtk_desktop marn_shell_bridge marn_app_context marn_access marn_assets marn_x11_overlay)

# relaunch, a command body on the desktop's restart.
marn_library(marn_shell_relaunch SOURCES ${SHELL_GTK_DIR}/relaunch.cpp DEPS marn_async marn_error)
target_link_libraries(marn_shell_commands INTERFACE marn_shell_relaunch)

marn_library(marn_shell_run
  SOURCES ${SHELL_GTK_DIR}/run_app.cpp
  DEPS marn_shell_gtk marn_shell_setup marn_shell_bridge marn_shell_commands marn_app_context marn_embedded_ui
       marn_state marn_async)
if(MARN_AUTOMATION)
  target_compile_definitions(marn_shell_run PRIVATE MARN_AUTOMATION=1)
endif()

add_executable(vantrel-marn ${SHELL_GTK_DIR}/main.cpp)
target_compile_options(vantrel-marn PRIVATE ${MARN_WARNINGS})
target_link_libraries(vantrel-marn PRIVATE marn_shell_run)

if(MARN_TESTS)
  # The app end to end under WebKitWebDriver, Xvfb, openbox, a D-Bus session and keyring of its own,
  # against the devbox.
  find_program(WEBKIT_WEBDRIVER WebKitWebDriver REQUIRED)
  add_test(NAME app_webdriver_test
    COMMAND /usr/bin/python3 ${SHELL_GTK_DIR}/tests/app_webdriver_test.py $<TARGET_FILE:vantrel-marn> ${CMAKE_SOURCE_DIR})
  # The real app end to end: one at a time, so a loaded machine does not starve their windows.
  set_tests_properties(app_webdriver_test PROPERTIES TIMEOUT 600 RESOURCE_LOCK marn_real_app)
endif()
