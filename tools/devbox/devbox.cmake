# Test support: the devbox child process, its control API and a test certificate authority.
# Kept out of marn_core on purpose: the app never links test support.
if(MARN_FUZZ)
  return()
endif()

add_library(marn_devbox_client STATIC ${CMAKE_CURRENT_LIST_DIR}/devbox_process.cpp)
target_compile_options(marn_devbox_client PRIVATE ${MARN_WARNINGS})
target_compile_definitions(marn_devbox_client PRIVATE MARN_DEVBOX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(marn_devbox_client PUBLIC marn_common marn_error CURL::libcurl)

marn_test(devbox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/devbox_test.cpp
          LIBS marn_devbox_client marn_boost)

if(MARN_TESTS)
  find_program(MARN_DEBIAN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT MARN_DEBIAN_PYTHON)
    find_program(MARN_DEBIAN_PYTHON python3 REQUIRED)
  endif()
  add_test(NAME devbox_py
           COMMAND ${MARN_DEBIAN_PYTHON} -m unittest discover -s ${CMAKE_CURRENT_LIST_DIR}/tests
                   -p "*_test.py")
endif()
