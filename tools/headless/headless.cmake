# marn-headless: the core linked to a box without the desktop shell, for trying it out.
if(MARN_FUZZ)
  return()
endif()

add_executable(marn-headless ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
set_target_properties(marn-headless PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
target_compile_options(marn-headless PRIVATE ${MARN_WARNINGS})
target_link_libraries(marn-headless PRIVATE marn_zoza marn_zoza_control marn_serve_stream marn_data_dir marn_secret_store
  marn_control_plane marn_pairing marn_open_files marn_x11 marn_durable_file)

if(MARN_TESTS)
  find_program(MARN_HEADLESS_PYTHON python3 REQUIRED)
  add_test(NAME headless_py
           COMMAND ${MARN_HEADLESS_PYTHON} -m unittest discover -s ${CMAKE_CURRENT_LIST_DIR}/tests -p "*_test.py")
  set_tests_properties(headless_py PROPERTIES ENVIRONMENT "MARN_HEADLESS=$<TARGET_FILE:marn-headless>")
endif()
