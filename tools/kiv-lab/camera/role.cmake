# The simulated camera: pictures come from libjpeg-turbo.
find_package(JPEG REQUIRED)
target_link_libraries(kiv-lab PRIVATE JPEG::JPEG kiv_camera)

# The same simulator as a library, so tests and benchmarks can run it in-process.
add_library(kiv_camera_sim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/simulator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picture.cpp)
kiv_target_defaults(kiv_camera_sim)
target_include_directories(kiv_camera_sim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(kiv_camera_sim PUBLIC kiv_camera kiv_common PRIVATE JPEG::JPEG)
