# The zoza credential on the desktop's Secret Service, through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

marn_library(marn_secret_store
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secret_store.cpp
  DEPS marn_error PkgConfig::LIBSECRET)

if(MARN_TESTS AND NOT MARN_FUZZ)
  # A one-call client of the real store, run by the test inside private D-Bus sessions.
  add_executable(secret_store_probe ${CMAKE_CURRENT_LIST_DIR}/tests/secret_store_probe.cpp)
  target_compile_options(secret_store_probe PRIVATE ${MARN_WARNINGS})
  target_link_libraries(secret_store_probe PRIVATE marn_secret_store)

  marn_test(secret_store_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/secret_store_test.cpp
    LIBS marn_secret_store)
  target_compile_definitions(secret_store_test PRIVATE
    SECRET_STORE_PROBE="$<TARGET_FILE:secret_store_probe>")
  add_dependencies(secret_store_test secret_store_probe)
endif()
