# The pairing server and the test HTTPS server as a library for tests, with
# certificates from the lab CA; kiv-lab links it too (see ../CMakeLists.txt).
find_package(OpenSSL REQUIRED)
# Debian builds cpp-httplib as a shared library with TLS support.
pkg_check_modules(KIVLAB_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if(NOT TARGET kiv_lab_pairing)
  add_library(kiv_lab_pairing STATIC ${CMAKE_CURRENT_LIST_DIR}/pairing_server.cpp
              ${CMAKE_CURRENT_LIST_DIR}/test_server.cpp)
  kiv_target_defaults(kiv_lab_pairing)
  target_include_directories(kiv_lab_pairing PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(kiv_lab_pairing PUBLIC kiv_lab_ca PkgConfig::KIVLAB_HTTPLIB OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)
endif()
target_link_libraries(kiv-lab PRIVATE PkgConfig::KIVLAB_HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
