// Test pictures for the simulated camera: a moving pattern with the frame
// number drawn in, encoded as real JPEG with libjpeg-turbo.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace kivlab::camera {

// Packed RGB, 3 bytes a pixel, row by row.
std::vector<uint8_t> RenderTestPattern(int width, int height, uint64_t index);

// A baseline JPEG of the RGB picture at quality 1..100.
kiv::Result<std::string> EncodeJPEG(const std::vector<uint8_t>& rgb, int width, int height, int quality);

}  // namespace kivlab::camera
