# The records and what stores them: zoza.json, the settings store, the activity log, the views.
set(_model ${CMAKE_CURRENT_LIST_DIR})

# Why an OPEN was refused, with the wire's reason byte.
marn_library(marn_open_fail SOURCES ${_model}/open_fail.cpp DEPS marn_error)

# The tiers' JSON form, shared by zoza.json and the control messages.
marn_library(marn_tiers_json SOURCES ${_model}/tiers_json.cpp DEPS marn_json)

# zoza.json: reading, writing and the records' defaults.
marn_library(marn_zoza_file SOURCES ${_model}/zoza_file_io.cpp
  DEPS marn_json marn_durable_file marn_tiers_json)

# zoza.json in memory with its save, and the settings store over it.
marn_library(marn_settings_store SOURCES ${_model}/zoza_store.cpp ${_model}/settings_store.cpp
  DEPS marn_zoza_file marn_async)

# activity.jsonl.
marn_library(marn_activity SOURCES ${_model}/activity_log.cpp
  DEPS marn_json marn_clock marn_durable_file)
if(NOT MARN_FUZZ)
  # Appending from a task, on the blocking pool.
  marn_library(marn_activity_task SOURCES ${_model}/activity_task.cpp DEPS marn_activity marn_async)
endif()

marn_test(model_zoza_file_test SOURCES ${_model}/tests/zoza_file_test.cpp LIBS marn_zoza_file)
marn_test(model_zoza_file_flush_test SOURCES ${_model}/tests/zoza_file_flush_test.cpp LIBS marn_zoza_file)
if(TARGET model_zoza_file_flush_test)
  target_link_options(model_zoza_file_flush_test PRIVATE -Wl,--wrap=fsync)  # the test fails folder flushes
endif()
marn_test(model_activity_test SOURCES ${_model}/tests/activity_log_test.cpp LIBS marn_activity)
marn_test(model_settings_store_test SOURCES ${_model}/tests/settings_store_test.cpp LIBS marn_settings_store)
