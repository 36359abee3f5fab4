/*
 * Joins a message body and its header's numbers into one shared, immutable frame.
 */
#include "camera/frame.h"

#include <fmt/format.h>

namespace kiv::camera {

// Formats the resolution once, so Resolution() can return a reference; 640 and 480 give "640x480".
Frame::Frame(SharedBytes data, int64_t timestamp, int64_t index, int64_t width, int64_t height)
    : data_(std::move(data)),
      timestamp_(timestamp),
      index_(index),
      width_(width),
      height_(height),
      resolution_(fmt::format("{}x{}", width, height)) {}

FramePtr MakeFrame(const FrameHeader& header, SharedBytes body) {
  return std::make_shared<const Frame>(std::move(body), header.ts_ms, header.index, header.width, header.height);
}

}  // namespace kiv::camera
