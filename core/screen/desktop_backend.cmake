marn_library(marn_desktop_backend SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_backend.cpp DEPS marn_error)

marn_test(screen_desktop_backend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/desktop_backend_test.cpp
          LIBS marn_desktop_backend)
