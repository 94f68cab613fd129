# The X11 desktop backend.
pkg_check_modules(X11_XCB REQUIRED IMPORTED_TARGET
  xcb xcb-randr xcb-xtest xcb-xinput xcb-shm xcb-xkb xkbcommon xkbcommon-x11)

set(X11_DIR ${CMAKE_CURRENT_LIST_DIR})
marn_library(marn_x11
  SOURCES
    ${X11_DIR}/x11_connection.cpp
    ${X11_DIR}/x11_text.cpp
    ${X11_DIR}/x11_displays.cpp
    ${X11_DIR}/x11_windows.cpp
    ${X11_DIR}/x11_capture.cpp
    ${X11_DIR}/x11_layout_map.cpp
    ${X11_DIR}/x11_input_lowering.cpp
    ${X11_DIR}/x11_own_events.cpp
    ${X11_DIR}/x11_input_thread.cpp
    ${X11_DIR}/x11_input_watch.cpp
    ${X11_DIR}/x11_desktop.cpp
  DEPS marn_desktop_backend marn_error marn_text marn_clock PkgConfig::X11_XCB ICU::uc fmt::fmt Threads::Threads)

# Starts Xvfb, openbox and X clients for the screen tests.
add_library(marn_xvfb_harness STATIC ${X11_DIR}/tests/xvfb_harness.cpp)
target_compile_options(marn_xvfb_harness PRIVATE ${MARN_WARNINGS})
target_link_libraries(marn_xvfb_harness PUBLIC marn_common marn_error)

marn_test(x11_unit_test
  SOURCES
    ${X11_DIR}/tests/x11_layout_map_test.cpp
    ${X11_DIR}/tests/x11_lowering_test.cpp
    ${X11_DIR}/tests/x11_watch_logic_test.cpp
    ${X11_DIR}/tests/x11_text_test.cpp
  LIBS marn_x11)

marn_test(x11_desktop_test
  SOURCES
    ${X11_DIR}/tests/x11_desktop_test.cpp
    ${X11_DIR}/tests/x11_input_test.cpp
    ${X11_DIR}/tests/x11_watch_test.cpp
    ${X11_DIR}/tests/x11_typing_test.cpp
  LIBS marn_x11 marn_keys marn_xvfb_harness)

# Screenshots and sessions on the real desktop under Xvfb.
marn_test(x11_screenshot_test SOURCES ${X11_DIR}/tests/x11_screenshot_test.cpp
  LIBS marn_x11 marn_xvfb_harness marn_take_screenshot marn_screen_sessions PkgConfig::SPNG)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET x11_screenshot_test)
  target_compile_options(x11_screenshot_test PRIVATE -Wno-mismatched-new-delete)
endif()

# The computer-use actions on the real desktop under Xvfb.
marn_test(x11_actions_test SOURCES ${X11_DIR}/tests/x11_actions_test.cpp
  LIBS marn_x11 marn_xvfb_harness marn_actions)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET x11_actions_test)
  target_compile_options(x11_actions_test PRIVATE -Wno-mismatched-new-delete)
endif()
