marn_library(marn_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/url.cpp DEPS marn_error marn_text ICU::uc)

marn_test(base_url_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/url_test.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/tests/url_node_test.cpp
          LIBS marn_url)
