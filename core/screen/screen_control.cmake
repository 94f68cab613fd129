# Screen-control state: the shared record, its views, the OPEN gate and ending a session.
marn_library(marn_display_views SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_views.cpp
  DEPS marn_desktop_backend)
marn_library(marn_screen_control SOURCES ${CMAKE_CURRENT_LIST_DIR}/screen_control.cpp
  DEPS marn_display_views marn_activity marn_async marn_clock marn_open_fail marn_desktop_backend)

marn_test(screen_control_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/screen_control_test.cpp
  LIBS marn_screen_control)
