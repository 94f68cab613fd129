# The zoza: the connection to the box, the stream table with flow control, the supervisor, and
# and the context it needs of its host (zoza_host.hpp; core/app fills it).
set(_zoza ${CMAKE_CURRENT_LIST_DIR})
if(MARN_FUZZ)
  return()
endif()

# What a stream's task holds and sends through: no sockets.
marn_library(marn_stream_task SOURCES ${_zoza}/zoza_message.cpp ${_zoza}/stream_task.cpp
  DEPS marn_frame marn_async marn_activity marn_settings_store marn_open_fail)
# The WebSocket client; the only place Beast is compiled against.
marn_library(marn_ws_client SOURCES ${_zoza}/ws_client.cpp
  DEPS marn_stream_task marn_url marn_control marn_async marn_boost)
marn_library(marn_stream_table SOURCES ${_zoza}/zoza_status.cpp ${_zoza}/stream_table.cpp
  DEPS marn_stream_task marn_activity_task marn_host_policy marn_clock)
marn_library(marn_zoza
  SOURCES ${_zoza}/connection.cpp ${_zoza}/supervisor.cpp
  DEPS marn_stream_table marn_ws_client marn_control marn_clock)

# End-to-end tests against the devbox, on the test kit's devbox-linked fixture (testing/app).
if(MARN_TESTS)
  marn_test(zoza_connection_test SOURCES ${_zoza}/tests/connection_test.cpp LIBS marn_zoza_harness)
  marn_test(zoza_stream_test SOURCES ${_zoza}/tests/stream_test.cpp LIBS marn_zoza_harness)
  marn_test(zoza_supervisor_test SOURCES ${_zoza}/tests/supervisor_test.cpp LIBS marn_zoza_harness)
  marn_test(zoza_corked_stream_test SOURCES ${_zoza}/tests/corked_stream_test.cpp LIBS marn_boost marn_devbox_client)
endif()
