# Boost's own bodies: not our code, so no warnings as errors.
add_library(marn_boost STATIC
  ${CMAKE_CURRENT_LIST_DIR}/asio_impl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/beast_impl.cpp)
target_link_libraries(marn_boost PUBLIC Boost::headers Boost::system OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

marn_library(marn_error SOURCES ${CMAKE_CURRENT_LIST_DIR}/error.cpp)

marn_test(base_error_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/error_test.cpp LIBS marn_error)

# Replacing a file so that a crash leaves the old or the new one; private folders.
marn_library(marn_durable_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/durable_file.cpp DEPS marn_error)
