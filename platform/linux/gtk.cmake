# The shell's desktop on GTK 3 and WebKitGTK 4.1.
if(MARN_FUZZ)
  return()
endif()
pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0 x11)

set(GTK_DIR ${CMAKE_CURRENT_LIST_DIR})
marn_library(marn_gtk_desktop
  SOURCES ${GTK_DIR}/gtk_desktop.cpp
  DEPS marn_error marn_json marn_main_thread PkgConfig::GTK_WEBKIT)

marn_test(gtk_desktop_test SOURCES ${GTK_DIR}/tests/gtk_desktop_test.cpp
  LIBS marn_gtk_desktop marn_xvfb_harness ENVIRONMENT "LSAN_OPTIONS=${MARN_WEBKIT_LSAN}")
