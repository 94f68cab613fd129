# The process's open-files limit, raised at start-up.
marn_library(marn_open_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/open_files.cpp DEPS marn_error)

marn_test(base_open_files_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/open_files_test.cpp LIBS marn_open_files)
