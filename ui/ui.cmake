# The pages in a real browser: node's test runner with playwright-core (installed by
# scripts/setup.sh) driving Debian's chromium. Screenshots of every view land in the build tree.
if(NOT MARN_TESTS OR MARN_FUZZ)
  return()
endif()
find_program(NODE node REQUIRED)
set(UI_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR}/tests)
file(GLOB UI_TEST_FILES CONFIGURE_DEPENDS ${UI_TESTS_DIR}/*.test.mjs)
foreach(test_file ${UI_TEST_FILES})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME ui_${test_name} COMMAND ${NODE} --test ${test_file} WORKING_DIRECTORY ${UI_TESTS_DIR})
  set_tests_properties(ui_${test_name} PROPERTIES TIMEOUT 300
    ENVIRONMENT "MARN_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/ui-screenshots")
endforeach()
