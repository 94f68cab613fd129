# The tray: its menus, what each entry does, and the tasks behind the slow entries.
if(MARN_FUZZ)
  return()
endif()
set(_sht ${CMAKE_CURRENT_LIST_DIR})

marn_library(marn_shell_tray SOURCES ${_sht}/tray.cpp
  DEPS marn_shell_state marn_shell_commands marn_settings_ops marn_screen_sessions marn_text marn_async)

# Setup puts the tray up.
target_link_libraries(marn_shell_setup PUBLIC marn_shell_tray)

# The menu in the Linux tray icon's form, for the GTK desktop.
marn_library(marn_shell_tray_indicator SOURCES ${_sht}/tray_indicator.cpp DEPS marn_appindicator_tray)
target_link_libraries(marn_shell_gtk PUBLIC marn_shell_tray_indicator)

if(MARN_TESTS)
  marn_test(shell_tray_test SOURCES ${_sht}/tests/tray_test.cpp
    LIBS marn_shell_tray marn_shell_fake marn_zoza_file)
  # The menus as a StatusNotifier host on a private bus reads them.
  marn_test(shell_tray_host_test SOURCES ${_sht}/tests/tray_host_test.cpp
    LIBS marn_shell_tray marn_shell_fake marn_zoza_file marn_shell_tray_indicator
         marn_sni_session marn_embedded_ui)
  # The program's own tray, read and clicked from the host.
  if(TARGET vantrel-marn)
    marn_test(shell_tray_app_test SOURCES ${_sht}/tests/tray_app_test.cpp
      LIBS marn_sni_session marn_zoza_file ENVIRONMENT "LSAN_OPTIONS=${MARN_WEBKIT_LSAN}")
    target_compile_definitions(shell_tray_app_test PRIVATE VANTREL_MARN_PROGRAM="$<TARGET_FILE:vantrel-marn>")
    add_dependencies(shell_tray_app_test vantrel-marn)
  endif()
endif()
