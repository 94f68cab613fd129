# Screenshots: geometry, options, the encoding job (our resize and PNG writer, TurboJPEG),
# keeping copies in the screens folder, and taking one.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

marn_library(marn_screen_geometry
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/geometry.cpp ${CMAKE_CURRENT_LIST_DIR}/screenshot_options.cpp
  DEPS marn_display_views marn_text marn_json)
marn_library(marn_image_encode
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/image.cpp ${CMAKE_CURRENT_LIST_DIR}/resize.cpp
          ${CMAKE_CURRENT_LIST_DIR}/png_writer.cpp ${CMAKE_CURRENT_LIST_DIR}/encode.cpp
  DEPS marn_screen_geometry marn_async PkgConfig::TURBOJPEG PkgConfig::ISAL PkgConfig::ZLIB)
marn_library(marn_save_screenshot SOURCES ${CMAKE_CURRENT_LIST_DIR}/save_screenshot.cpp
  DEPS marn_activity marn_clock)
marn_library(marn_take_screenshot SOURCES ${CMAKE_CURRENT_LIST_DIR}/take_screenshot.cpp
  DEPS marn_image_encode marn_save_screenshot marn_screen_control)

marn_test(screen_geometry_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/geometry_test.cpp
  LIBS marn_screen_geometry)
marn_test(screen_encode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/encode_test.cpp
  LIBS marn_image_encode PkgConfig::SPNG PkgConfig::ZLIB PkgConfig::TURBOJPEG)
marn_test(screen_screenshot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/save_screenshot_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/take_screenshot_test.cpp
  LIBS marn_take_screenshot PkgConfig::SPNG)

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/encode.cpp ${CMAKE_CURRENT_LIST_DIR}/take_screenshot.cpp
    PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
endif()
