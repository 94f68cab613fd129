# The service-stream conventions, asking the person, and the allowed folders.
set(_svc ${CMAKE_CURRENT_LIST_DIR})
if(MARN_FUZZ)
  return()
endif()

# Allowed-folder resolution and the working folder of a command.
marn_library(marn_folders SOURCES ${_svc}/folders.cpp ${_svc}/working_folder.cpp
  DEPS marn_settings_store marn_text)
# A question to the person, answered in the app's window.
marn_library(marn_ask_person SOURCES ${_svc}/ask_person.cpp DEPS marn_oversight marn_clock marn_async)
# A service's end of its stream: messages, credit, the writer, END and RESET.
marn_library(marn_service_stream SOURCES ${_svc}/service_stream.cpp
  DEPS marn_stream_task marn_message marn_json marn_clock marn_async)

marn_test(commands_folders_test
  SOURCES ${_svc}/tests/folders_test.cpp ${_svc}/tests/working_folder_test.cpp
  LIBS marn_folders marn_zoza_file)
marn_test(commands_ask_person_test SOURCES ${_svc}/tests/ask_person_test.cpp
  LIBS marn_ask_person marn_clock)
marn_test(commands_service_stream_test SOURCES ${_svc}/tests/service_stream_test.cpp
  LIBS marn_service_stream marn_frame)
# The whole road through the devbox: a stream opened by the box asks the person.
if(EXISTS ${_svc}/tests/service_devbox_test.cpp)
  marn_test(commands_service_devbox_test SOURCES ${_svc}/tests/service_devbox_test.cpp
    LIBS marn_service_stream marn_ask_person marn_zoza_harness)
endif()

# g++ 12 wrongly reports Asio's coroutine frames as freed by a mismatched operator delete.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${_svc}/ask_person.cpp ${_svc}/service_stream.cpp
    PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
  foreach(_t commands_ask_person_test commands_service_stream_test commands_service_devbox_test)
    if(TARGET ${_t})
      target_compile_options(${_t} PRIVATE -Wno-mismatched-new-delete)
    endif()
  endforeach()
endif()
