# Screen control in the shell: the stop bar's texts and the "screen" payload, the overlays, the
# watcher of the screen state and the stop hot key's handler.
if(MARN_FUZZ)
  return()
endif()
set(_sov ${CMAKE_CURRENT_LIST_DIR})

marn_library(marn_shell_overlay
  SOURCES ${_sov}/screen_pill.cpp ${_sov}/overlays.cpp ${_sov}/screen_watcher.cpp
  DEPS marn_core_state marn_screen_control marn_settings_ops marn_main_thread marn_async marn_error marn_shell_state fmt::fmt)
# screen_pill is one of the page commands; setup starts the screen watcher.
target_link_libraries(marn_shell_commands INTERFACE marn_shell_overlay)
target_link_libraries(marn_shell_setup PUBLIC marn_shell_overlay)

marn_test(shell_overlay_test
  SOURCES ${_sov}/tests/screen_pill_test.cpp ${_sov}/tests/overlays_test.cpp ${_sov}/tests/screen_watcher_test.cpp
  LIBS marn_shell_overlay marn_shell_fake marn_json marn_zoza_file)

# The overlays and the hot key through the GTK desktop on a private X server.
marn_test(shell_gtk_overlays_test SOURCES ${_sov}/tests/gtk_overlays_test.cpp
  LIBS marn_shell_overlay marn_shell_gtk marn_shell_bridge marn_shell_commands marn_xvfb_harness
  ENVIRONMENT "LSAN_OPTIONS=${MARN_WEBKIT_LSAN}")
if(TARGET shell_gtk_overlays_test)
  add_test(NAME shell_gtk_overlays_test_scale_2 COMMAND shell_gtk_overlays_test)
  set_tests_properties(shell_gtk_overlays_test_scale_2 PROPERTIES ENVIRONMENT "GDK_SCALE=2;LSAN_OPTIONS=${MARN_WEBKIT_LSAN}" TIMEOUT 300
    RUN_SERIAL TRUE)
endif()

# vantrel-marn itself against the devbox on a private X server.
marn_test(shell_app_screen_test SOURCES ${_sov}/tests/app_screen_test.cpp
  LIBS marn_x11_overlay marn_xvfb_harness marn_devbox_client marn_zoza_file)
if(TARGET shell_app_screen_test)
  add_dependencies(shell_app_screen_test vantrel-marn)
endif()
