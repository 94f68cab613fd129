set(_async ${CMAKE_CURRENT_LIST_DIR})

marn_library(marn_async
  SOURCES ${_async}/waiter.cpp ${_async}/flag.cpp ${_async}/notify.cpp ${_async}/credit.cpp
          ${_async}/sleep.cpp ${_async}/spawn.cpp ${_async}/blocking.cpp ${_async}/runtime.cpp
  DEPS marn_error marn_boost)

marn_test(base_async_test
  SOURCES ${_async}/tests/primitives_test.cpp ${_async}/tests/queue_test.cpp
          ${_async}/tests/runtime_test.cpp ${_async}/tests/first_of_test.cpp
  LIBS marn_async)
