# The Headscale stand-in as a library for tests (kiv-lab links it too).
find_package(OpenSSL REQUIRED)
# Debian builds cpp-httplib as a shared library with TLS support.
pkg_check_modules(KIVLAB_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(NOT TARGET kiv_lab_headscale)
  add_library(kiv_lab_headscale STATIC ${CMAKE_CURRENT_LIST_DIR}/headscale_server.cpp)
  kiv_target_defaults(kiv_lab_headscale)
  target_include_directories(kiv_lab_headscale PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(kiv_lab_headscale PUBLIC PkgConfig::KIVLAB_HTTPLIB OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)
endif()
