# The stop hot key's grab and the screen-control overlays on X11.
pkg_check_modules(X11_SHAPE REQUIRED IMPORTED_TARGET xcb xcb-shape)

set(_ov ${CMAKE_CURRENT_LIST_DIR})
marn_library(marn_x11_overlay
  SOURCES ${_ov}/x11_hotkey.cpp ${_ov}/x11_overlay.cpp
  DEPS marn_x11 marn_error PkgConfig::X11_SHAPE fmt::fmt Threads::Threads)

marn_test(x11_overlay_test SOURCES ${_ov}/tests/x11_overlay_test.cpp
  LIBS marn_x11_overlay marn_xvfb_harness)
