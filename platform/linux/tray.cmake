# The tray icon: a StatusNotifier item through libayatana-appindicator3.
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)

set(TRAY_DIR ${CMAKE_CURRENT_LIST_DIR})
marn_library(marn_appindicator_tray SOURCES ${TRAY_DIR}/appindicator_tray.cpp
  DEPS marn_error marn_durable_file PkgConfig::APPINDICATOR)

if(MARN_TESTS AND NOT MARN_FUZZ)
  # A private bus, X server and StatusNotifier host (sni_host.py) for the tray's tests.
  add_library(marn_sni_session STATIC ${TRAY_DIR}/tests/sni_session.cpp)
  target_compile_options(marn_sni_session PRIVATE ${MARN_WARNINGS})
  target_link_libraries(marn_sni_session PUBLIC marn_common marn_xvfb_harness PkgConfig::APPINDICATOR)
  target_compile_definitions(marn_sni_session PRIVATE SNI_HOST_SCRIPT="${TRAY_DIR}/tests/sni_host.py")

  marn_test(appindicator_tray_test SOURCES ${TRAY_DIR}/tests/appindicator_tray_test.cpp
    LIBS marn_appindicator_tray marn_sni_session)
endif()
