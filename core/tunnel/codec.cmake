# The tunnel's wire codecs and the host policy: pure code, no I/O.
set(_tunnel ${CMAKE_CURRENT_LIST_DIR})

marn_library(marn_frame SOURCES ${_tunnel}/frame.cpp DEPS marn_open_fail marn_json marn_text)
marn_library(marn_message SOURCES ${_tunnel}/message.cpp DEPS marn_error)
# Uses the header-only records of core/model (zoza_file.hpp, views.hpp) and the tiers' JSON form.
marn_library(marn_control SOURCES ${_tunnel}/control.cpp DEPS marn_json marn_tiers_json)
marn_library(marn_host_policy SOURCES ${_tunnel}/host_policy.cpp DEPS marn_open_fail)

marn_test(tunnel_frame_test SOURCES ${_tunnel}/tests/frame_test.cpp LIBS marn_frame)
marn_test(tunnel_message_test SOURCES ${_tunnel}/tests/message_test.cpp LIBS marn_message)
marn_test(tunnel_control_test SOURCES ${_tunnel}/tests/control_test.cpp LIBS marn_control)
marn_test(tunnel_host_policy_test SOURCES ${_tunnel}/tests/host_policy_test.cpp LIBS marn_host_policy)
