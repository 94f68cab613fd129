# What ties the subsystems together: Core and Services, open_core, the zoza's control, the
# dispatch of streams by kind, and the interfaces the shell fills.
set(_app ${CMAKE_CURRENT_LIST_DIR})

# The process-wide main-thread dispatcher slot.
marn_library(marn_main_thread SOURCES ${_app}/main_thread_dispatcher.cpp DEPS marn_error marn_clock)

# Where the app data folder is.
marn_library(marn_data_dir SOURCES ${_app}/data_dir.cpp DEPS marn_error)

marn_test(app_data_dir_test SOURCES ${_app}/tests/data_dir_test.cpp LIBS marn_data_dir)
marn_test(app_interfaces_test SOURCES ${_app}/tests/interfaces_test.cpp LIBS marn_main_thread)
marn_test(app_run_on_main_thread_test SOURCES ${_app}/tests/run_on_main_thread_test.cpp LIBS marn_main_thread)

if(MARN_FUZZ)
  return()
endif()

# The core state record: Core, Services and open_core.
marn_library(marn_core_state SOURCES ${_app}/core.cpp
  DEPS marn_zoza_file marn_settings_store marn_activity marn_oversight marn_screen_control marn_stream_task marn_stream_table
       marn_text marn_async)

marn_test(app_core_test SOURCES ${_app}/tests/core_test.cpp LIBS marn_core_state marn_zoza_control marn_screen_sessions)

# Starting, stopping and forgetting the zoza over the core.
marn_library(marn_zoza_control SOURCES ${_app}/zoza_control.cpp
  DEPS marn_zoza marn_core_state marn_control_plane marn_clock)

# Serving each accepted stream by its kind.
marn_library(marn_serve_stream SOURCES ${_app}/serve_stream.cpp
  DEPS marn_proxy marn_browser_stream marn_exec_service marn_file_service marn_screen_service marn_actions marn_stream_task)

marn_test(app_serve_stream_test SOURCES ${_app}/tests/serve_stream_test.cpp
  LIBS marn_serve_stream marn_core_state marn_frame)

# Everything of the core state in one name, for code that uses the whole of it.
add_library(marn_state INTERFACE)
target_link_libraries(marn_state INTERFACE marn_core_state marn_zoza_control marn_zoza_file marn_activity
  marn_data_dir marn_main_thread marn_durable_file)
