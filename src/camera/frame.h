// What a camera pushes: pictures (frames) and asynchronous events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "camera/protocol.h"

namespace kiv::camera {

// One JPEG picture from a camera. Never changed once made; held through
// std::shared_ptr<const Frame> by the frame queue, the latest-frame slot and
// any number of consumers at once, all sharing the same bytes.
class Frame {
 public:
  Frame(SharedBytes data, int64_t timestamp, int64_t index, int64_t width, int64_t height);

  std::span<const uint8_t> Data() const { return data_.span(); }
  // The buffer itself, for holders that want to keep the bytes without the frame.
  const SharedBytes& DataBuffer() const { return data_; }
  int64_t Timestamp() const { return timestamp_; }  // camera milliseconds ("ts_ms")
  int64_t Index() const { return index_; }
  const std::string& Resolution() const { return resolution_; }  // "1280x720"
  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }

 private:
  SharedBytes data_;
  int64_t timestamp_;
  int64_t index_;
  int64_t width_;
  int64_t height_;
  std::string resolution_;
};

using FramePtr = std::shared_ptr<const Frame>;

// Builds a frame from a frame header and its body.
FramePtr MakeFrame(const FrameHeader& header, SharedBytes body);

struct Event {
  std::string event_type;  // "event_type"
  int64_t timestamp = 0;  // "ts_ms", camera milliseconds
  std::string detail;     // raw JSON text of "detail"; empty when absent
};

// Runs on the session's reader task: it must neither wait for an answer from
// the same session nor close it.
using EventCallback = std::function<void(const Event&)>;

}  // namespace kiv::camera
