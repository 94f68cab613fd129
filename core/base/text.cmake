# UTF-8 and text helpers, clocks and the durations of the system.
marn_library(marn_text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp ${CMAKE_CURRENT_LIST_DIR}/text.cpp)
marn_library(marn_clock
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/clock.cpp ${CMAKE_CURRENT_LIST_DIR}/durations.cpp)

marn_test(base_utf8_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/utf8_test.cpp LIBS marn_text)
marn_test(base_text_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/text_test.cpp LIBS marn_text)
marn_test(base_clock_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/clock_test.cpp LIBS marn_clock)
