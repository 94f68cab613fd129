marn_fuzz(cdp_guard_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/cdp_guard_fuzz.cpp LIBS marn_cdp_guard)
