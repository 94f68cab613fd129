# The shell's state: the update status, the state snapshot and its status line, the refresh
# every change ends with, the watchers, and the settings, approval and screen commands.
if(MARN_FUZZ)
  return()
endif()
set(_shs ${CMAKE_CURRENT_LIST_DIR})

marn_library(marn_shell_state
  SOURCES ${_shs}/update_state.cpp ${_shs}/refresh.cpp
  DEPS marn_state marn_async)
