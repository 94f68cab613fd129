# The shell's platform-neutral core: the desktop fake for tests, the bridge, setup and wind-up.
if(MARN_FUZZ)
  return()
endif()
set(_shell ${CMAKE_CURRENT_LIST_DIR})

# A Desktop without a display for the shell's tests.
if(MARN_TESTS)
  marn_library(marn_shell_fake SOURCES ${_shell}/tests/fake_desktop.cpp DEPS marn_main_thread marn_error)
endif()
marn_test(shell_fake_desktop_test SOURCES ${_shell}/tests/fake_desktop_test.cpp LIBS marn_shell_fake)
