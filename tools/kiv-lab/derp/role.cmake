# The lab's test CA and DERP relay as libraries, so that tests and the
# in-process lab world can use them; kiv-lab links them too (see
# ../CMakeLists.txt).
find_package(OpenSSL REQUIRED)
add_library(kiv_lab_ca STATIC ${CMAKE_CURRENT_LIST_DIR}/../lab_ca.cpp)
kiv_target_defaults(kiv_lab_ca)
target_include_directories(kiv_lab_ca PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kiv_lab_ca PUBLIC kiv_common OpenSSL::Crypto)
add_library(kiv_lab_derp STATIC ${CMAKE_CURRENT_LIST_DIR}/derp_server.cpp)
kiv_target_defaults(kiv_lab_derp)
target_include_directories(kiv_lab_derp PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kiv_lab_derp PUBLIC kiv_lab_ca kiv_mesh)
target_link_libraries(kiv-lab PRIVATE OpenSSL::SSL OpenSSL::Crypto)
