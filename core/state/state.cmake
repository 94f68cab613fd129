set(STATE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The process-wide main-thread dispatcher slot.
marn_library(marn_main_thread SOURCES ${STATE_DIR}/main_thread_dispatcher.cpp)

# Replacing a file so that a crash leaves the old or the new one; private folders.
marn_library(marn_durable_file SOURCES ${STATE_DIR}/durable_file.cpp DEPS marn_error)

# The tiers' JSON form, shared by zoza.json and the control messages.
marn_library(marn_tiers_json SOURCES ${STATE_DIR}/tiers_json.cpp DEPS marn_json)

# zoza.json: reading, writing and the records' defaults.
marn_library(marn_zoza_file SOURCES ${STATE_DIR}/zoza_file_io.cpp
  DEPS marn_json marn_durable_file marn_tiers_json)

# Where the app data folder is.
marn_library(marn_data_dir SOURCES ${STATE_DIR}/data_dir.cpp DEPS marn_error)

# activity.jsonl.
marn_library(marn_activity SOURCES ${STATE_DIR}/activity_log.cpp
  DEPS marn_json marn_clock marn_durable_file)
if(NOT MARN_FUZZ)
  # Appending from a task, on the blocking pool.
  marn_library(marn_activity_task SOURCES ${STATE_DIR}/activity_task.cpp DEPS marn_activity marn_async)
endif()

marn_test(state_zoza_file_test SOURCES ${STATE_DIR}/tests/zoza_file_test.cpp LIBS marn_zoza_file)
marn_test(state_zoza_file_flush_test SOURCES ${STATE_DIR}/tests/zoza_file_flush_test.cpp LIBS marn_zoza_file)
if(TARGET state_zoza_file_flush_test)
  target_link_options(state_zoza_file_flush_test PRIVATE -Wl,--wrap=fsync)  # the test fails folder flushes
endif()
marn_test(state_activity_test SOURCES ${STATE_DIR}/tests/activity_log_test.cpp LIBS marn_activity)
marn_test(state_data_dir_test SOURCES ${STATE_DIR}/tests/data_dir_test.cpp LIBS marn_data_dir)
marn_test(state_interfaces_test SOURCES ${STATE_DIR}/tests/interfaces_test.cpp LIBS marn_main_thread)

# The core state record: Core, Services and open_core.
marn_library(marn_core_state SOURCES ${STATE_DIR}/core.cpp
  DEPS marn_zoza_file marn_activity marn_oversight marn_screen_control marn_text marn_async)

marn_test(state_core_test SOURCES ${STATE_DIR}/tests/core_test.cpp LIBS marn_core_state)

# Everything of the core state in one name, for code that uses the whole of it.
add_library(marn_state INTERFACE)
target_link_libraries(marn_state INTERFACE marn_core_state marn_zoza_file marn_activity marn_data_dir
  marn_main_thread marn_durable_file)
