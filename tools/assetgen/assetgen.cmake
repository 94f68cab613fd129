# The build-time generator of the embedded web UI (run by shell/context's fragment).
if(NOT MARN_FUZZ)
  pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
  add_executable(assetgen ${CMAKE_CURRENT_LIST_DIR}/assetgen.cpp)
  target_compile_options(assetgen PRIVATE ${MARN_WARNINGS})
  target_link_libraries(assetgen PRIVATE PkgConfig::BROTLIENC PkgConfig::SPNG OpenSSL::Crypto)
endif()
