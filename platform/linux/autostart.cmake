# Start at login (the XDG autostart entry) and the native folder chooser: the desktop plugins of
# the shell on Linux.
if(MARN_FUZZ)
  return()
endif()
marn_library(marn_autostart SOURCES ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp DEPS marn_durable_file marn_error)
# Links the settings page opens in the person's browser.
pkg_check_modules(GIO_OPENER REQUIRED IMPORTED_TARGET gio-2.0)
marn_library(marn_url_opener SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_opener.cpp DEPS marn_error PkgConfig::GIO_OPENER)

if(MARN_TESTS)
  pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
  find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
  marn_test(autostart_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/autostart_test.cpp
    LIBS marn_autostart PkgConfig::GIO_UNIX)
  target_compile_definitions(autostart_test PRIVATE DESKTOP_FILE_VALIDATE="${DESKTOP_FILE_VALIDATE}")
endif()

# The native folder chooser.
pkg_check_modules(GTK3_PICKER REQUIRED IMPORTED_TARGET gtk+-3.0)
marn_library(marn_folder_picker SOURCES ${CMAKE_CURRENT_LIST_DIR}/gtk_folder_picker.cpp DEPS PkgConfig::GTK3_PICKER)
marn_test(folder_picker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/folder_picker_test.cpp
  LIBS marn_folder_picker marn_xvfb_harness
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/tests/gtk_chooser_leaks.supp:print_suppressions=0")
