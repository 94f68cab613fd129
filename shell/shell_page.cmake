# The settings page of the real app driven as a person would, on the WebDriver rig.
if(MARN_FUZZ)
  return()
endif()
if(MARN_TESTS AND TARGET vantrel-marn)
  add_test(NAME app_page_webdriver_test
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tests/app_page_webdriver_test.py $<TARGET_FILE:vantrel-marn>
            ${CMAKE_SOURCE_DIR})
  set_tests_properties(app_page_webdriver_test PROPERTIES TIMEOUT 600 RESOURCE_LOCK marn_real_app)
endif()
