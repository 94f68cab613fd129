# The file service and the file-system layer it acts through.
set(_files ${CMAKE_CURRENT_LIST_DIR})
if(MARN_FUZZ)
  return()
endif()

# Lookups beneath an open folder, recursive removal, the push locks and partial files.
marn_library(marn_safe_fs SOURCES ${_files}/safe_fs.cpp DEPS marn_folders marn_text marn_async)

# serve_file: pull, list, push and delete over one stream.
marn_library(marn_file_service SOURCES ${_files}/file_service.cpp
  DEPS marn_safe_fs marn_service_stream marn_ask_person marn_folders marn_oversight marn_activity_task marn_activity
       marn_text marn_json marn_clock marn_async)

marn_test(commands_safe_fs_test SOURCES ${_files}/tests/safe_fs_test.cpp LIBS marn_safe_fs)
if(TARGET commands_safe_fs_test)
  # The tests put races and failures between the code and these calls.
  target_link_options(commands_safe_fs_test PRIVATE -Wl,--wrap=unlinkat -Wl,--wrap=fsync)
endif()
marn_test(commands_file_service_test SOURCES ${_files}/tests/file_service_test.cpp
  LIBS marn_file_service marn_core_state marn_frame marn_stream_table)
# The whole road through the devbox: the box pulls, lists, pushes and deletes.
marn_test(commands_file_service_devbox_test SOURCES ${_files}/tests/file_service_devbox_test.cpp
  LIBS marn_file_service marn_zoza_harness)
