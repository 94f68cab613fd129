# The application's built-in context: configuration, the embedded web UI and its icons, the
# permission catalogue and the windows' grants, and the update key of the build.
if(MARN_FUZZ)
  return()
endif()
set(CONTEXT_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CONTEXT_GEN ${CMAKE_BINARY_DIR}/generated/shell/context)
include(${CONTEXT_DIR}/cmake/update_key.cmake)

# The update key is the maker's, given to the build; the repository holds no key. A test build
# without one makes a throw-away key pair in its build tree, once.
set(MARN_UPDATE_KEY "" CACHE STRING
    "base64 text of the minisign public key file that verifies updates (empty: updates off)")
set(MARN_UPDATE_KEY_TEXT "${MARN_UPDATE_KEY}")
set(MARN_THROWAWAY_KEY_DIR "")
if(MARN_UPDATE_KEY_TEXT STREQUAL "" AND MARN_TESTS)
  find_program(MINISIGN minisign REQUIRED)
  set(MARN_THROWAWAY_KEY_DIR ${CMAKE_BINARY_DIR}/throwaway-update-key)
  if(NOT EXISTS ${MARN_THROWAWAY_KEY_DIR}/update.pub)
    file(MAKE_DIRECTORY ${MARN_THROWAWAY_KEY_DIR})
    execute_process(
      COMMAND ${MINISIGN} -G -W -f -p ${MARN_THROWAWAY_KEY_DIR}/update.pub -s ${MARN_THROWAWAY_KEY_DIR}/update.key
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "minisign couldn't make the test build's update key: ${err}")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 ${MARN_THROWAWAY_KEY_DIR}/update.pub OUTPUT_VARIABLE MARN_UPDATE_KEY_TEXT
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
if(MARN_UPDATE_KEY_TEXT STREQUAL "")
  message(STATUS "No MARN_UPDATE_KEY: this build has updates off")
else()
  marn_check_update_key("${MARN_UPDATE_KEY_TEXT}")
endif()
if(MARN_TESTS)
  set(MARN_TEST_BUILD true)
else()
  set(MARN_TEST_BUILD false)
endif()
configure_file(${CONTEXT_DIR}/build_settings.hpp.in ${CONTEXT_GEN}/build_settings.hpp @ONLY)

# The embedded web UI, rebuilt when a file of ui/ changes. The icons come from the logo.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(UI_KEYS /overlay.html /index.html /vantrel-logo.svg /style.css /overlay.js /app.js)
set(ui_args "")
set(ui_files "")
foreach(key ${UI_KEYS})
  list(APPEND ui_args ${key} ${UI_DIR}${key})
  list(APPEND ui_files ${UI_DIR}${key})
endforeach()
add_custom_command(
  OUTPUT ${CONTEXT_GEN}/icon-32.png
  COMMAND ${RSVG_CONVERT} -a -w 32 -h 32 --page-width 32 --page-height 32 --top 3
          -o ${CONTEXT_GEN}/icon-32.png ${UI_DIR}/vantrel-logo.svg
  DEPENDS ${UI_DIR}/vantrel-logo.svg
  COMMENT "Drawing the window icon")
add_custom_command(
  OUTPUT ${CONTEXT_GEN}/tray-44.png
  COMMAND ${RSVG_CONVERT} -a -w 44 -h 44 --page-width 44 --page-height 44 --top 5
          -s ${CONTEXT_DIR}/tray_glyph.css -o ${CONTEXT_GEN}/tray-44.png ${UI_DIR}/vantrel-logo.svg
  DEPENDS ${UI_DIR}/vantrel-logo.svg ${CONTEXT_DIR}/tray_glyph.css
  COMMENT "Drawing the tray glyph")
add_custom_command(
  OUTPUT ${CONTEXT_GEN}/embedded_assets.cpp
  COMMAND assetgen --out ${CONTEXT_GEN}/embedded_assets.cpp
          --icon ${CONTEXT_GEN}/icon-32.png --tray ${CONTEXT_GEN}/tray-44.png
          --hash /overlay.js --hash /app.js --page /index.html --page /overlay.html ${ui_args}
  DEPENDS assetgen ${ui_files} ${CONTEXT_GEN}/icon-32.png ${CONTEXT_GEN}/tray-44.png
  COMMENT "Embedding the web UI")

pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)

marn_library(marn_semver SOURCES ${CONTEXT_DIR}/semver.cpp DEPS marn_error)
marn_library(marn_minisign SOURCES ${CONTEXT_DIR}/minisign.cpp DEPS marn_error PkgConfig::SODIUM)
marn_library(marn_assets SOURCES ${CONTEXT_DIR}/assets.cpp DEPS PkgConfig::BROTLIDEC)
marn_library(marn_embedded_ui SOURCES ${CONTEXT_GEN}/embedded_assets.cpp DEPS marn_assets)
marn_library(marn_access
  SOURCES ${CONTEXT_DIR}/permissions.cpp ${CONTEXT_DIR}/label_glob.cpp ${CONTEXT_DIR}/grants.cpp
  DEPS marn_error)
marn_library(marn_app_context
  SOURCES ${CONTEXT_DIR}/app_config.cpp ${CONTEXT_DIR}/app_context.cpp
  DEPS marn_semver marn_assets marn_embedded_ui marn_access marn_error)

marn_test(context_assets_test SOURCES ${CONTEXT_DIR}/tests/assets_test.cpp LIBS marn_embedded_ui marn_assets)
marn_test(context_semver_test SOURCES ${CONTEXT_DIR}/tests/semver_test.cpp LIBS marn_semver)
marn_test(context_access_test
  SOURCES ${CONTEXT_DIR}/tests/permissions_test.cpp ${CONTEXT_DIR}/tests/grants_test.cpp
  LIBS marn_access)
marn_test(context_app_test SOURCES ${CONTEXT_DIR}/tests/app_context_test.cpp LIBS marn_app_context PkgConfig::SPNG)
marn_test(context_update_key_test SOURCES ${CONTEXT_DIR}/tests/update_key_test.cpp LIBS marn_minisign)
if(TARGET context_update_key_test)
  target_compile_definitions(context_update_key_test PRIVATE
    MARN_THROWAWAY_KEY_DIR="${MARN_THROWAWAY_KEY_DIR}"
    MARN_UPDATE_KEY_SCRIPT="${CONTEXT_DIR}/cmake/update_key.cmake")
endif()
