# Start at login: the XDG autostart entry.
if(MARN_FUZZ)
  return()
endif()
marn_library(marn_autostart SOURCES ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp DEPS marn_durable_file marn_error)

if(MARN_TESTS)
  pkg_check_modules(GIO_UNIX REQUIRED IMPORTED_TARGET gio-unix-2.0)
  find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
  marn_test(autostart_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/autostart_test.cpp
    LIBS marn_autostart PkgConfig::GIO_UNIX)
  target_compile_definitions(autostart_test PRIVATE DESKTOP_FILE_VALIDATE="${DESKTOP_FILE_VALIDATE}")
endif()
