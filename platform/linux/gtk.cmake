# The shell's desktop on GTK 3 and WebKitGTK 4.1.
if(MARN_FUZZ)
  return()
endif()
pkg_check_modules(GTK_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0 x11)

set(GTK_DIR ${CMAKE_CURRENT_LIST_DIR})
marn_library(marn_gtk_desktop
  SOURCES ${GTK_DIR}/gtk_desktop.cpp
  DEPS marn_error marn_main_thread PkgConfig::GTK_WEBKIT)

# The leak checker's suppressions for tests that load WebKitGTK.
set(MARN_WEBKIT_LSAN "suppressions=${GTK_DIR}/tests/webkit_leaks.supp:print_suppressions=0")

# marn_webkit_test(name SOURCES ... LIBS ...): a test that loads WebKitGTK, with its suppressions.
function(marn_webkit_test name)
  if(NOT MARN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${MARN_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} marn_common GTest::gtest GTest::gmock GTest::gtest_main)
  # One variable only: the discovered tests' properties come as pairs, so a second variable
  # would be read as a property's name.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600
    ENVIRONMENT "LSAN_OPTIONS=${MARN_WEBKIT_LSAN}")
endfunction()

marn_webkit_test(gtk_desktop_test SOURCES ${GTK_DIR}/tests/gtk_desktop_test.cpp
  LIBS marn_gtk_desktop marn_xvfb_harness)
