marn_fuzz(url_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_fuzz.cpp LIBS marn_url marn_control_plane)
