# The control plane: base URL, the HTTP client (libcurl), the pairing API's records and answers,
# and the calls in their awaitable form (left out of the fuzz build, which has no runtime).
set(_cp ${CMAKE_CURRENT_LIST_DIR})
if(MARN_FUZZ)
  marn_library(marn_control_plane SOURCES ${_cp}/control_plane.cpp
    DEPS marn_url marn_json marn_clock marn_text CURL::libcurl ICU::uc)
  return()
endif()
marn_library(marn_control_plane SOURCES ${_cp}/control_plane.cpp ${_cp}/control_plane_task.cpp
  DEPS marn_url marn_json marn_clock marn_text marn_async CURL::libcurl ICU::uc)

# control_plane_base over the core state.
marn_library(marn_control_plane_core SOURCES ${_cp}/control_plane_core.cpp
  DEPS marn_control_plane marn_core_state)

# Linking this computer: start, the poll task and the completion.
marn_library(marn_pairing SOURCES ${_cp}/pairing.cpp
  DEPS marn_control_plane marn_core_state marn_activity marn_async marn_clock)

marn_test(app_control_plane_test SOURCES ${_cp}/tests/control_plane_test.cpp
  LIBS marn_control_plane marn_control_plane_core marn_pairing marn_devbox_client)

# g++ 12 wrongly reports Asio's coroutine frames as freed by a mismatched operator delete.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${_cp}/control_plane_task.cpp ${_cp}/control_plane_core.cpp ${_cp}/pairing.cpp
    PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
  if(TARGET app_control_plane_test)
    target_compile_options(app_control_plane_test PRIVATE -Wno-mismatched-new-delete)
  endif()
endif()
