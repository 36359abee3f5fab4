# The control server as a library, so that tests and the in-process lab world
# can run it; kiv-lab links it too (see ../CMakeLists.txt).
add_library(kiv_lab_control STATIC ${CMAKE_CURRENT_LIST_DIR}/control_server.cpp)
kiv_target_defaults(kiv_lab_control)
target_include_directories(kiv_lab_control PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kiv_lab_control PUBLIC kiv_mesh kiv_common)
