marn_fuzz(frame_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_fuzz.cpp LIBS marn_frame)
marn_fuzz(message_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_fuzz.cpp LIBS marn_message)
marn_fuzz(control_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_fuzz.cpp LIBS marn_control)
