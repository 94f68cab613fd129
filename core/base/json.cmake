# Strict JSON reading (one SAX-based reader for every decoder) and the three written forms.
marn_library(marn_json
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json.cpp ${CMAKE_CURRENT_LIST_DIR}/json_reader.cpp
          ${CMAKE_CURRENT_LIST_DIR}/json_write.cpp
  DEPS marn_error marn_text nlohmann_json::nlohmann_json)

marn_test(base_json_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/json_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/json_reader_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/json_write_test.cpp
  LIBS marn_json)
