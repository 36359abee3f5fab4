// One client session with one camera over one TCP connection: requests with
// identifiers and their answers, pushed frames and events, heartbeats, and an
// end that happens exactly once whichever side causes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "camera/fanout.h"
#include "camera/frame.h"
#include "camera/protocol.h"
#include "common/conn.h"
#include "common/error.h"
#include "common/queue.h"
#include "common/scope.h"

namespace kiv::camera {

// A fresh request identifier, shared by all sessions of the process:
// 1, 2, ... 4294967295, then 1 again; never 0 (0 marks the heartbeat).
uint32_t NextReqID();

namespace internal {
// Moves the process-wide counter, so tests can reach its wrap.
void SetRequestCounterForTest(uint32_t value);
}  // namespace internal

// How long the session waits for things. The defaults are what cameras
// expect; tests shorten them.
struct Timings {
  std::chrono::nanoseconds dial = std::chrono::seconds(10);
  std::chrono::nanoseconds write = std::chrono::seconds(5);
  std::chrono::nanoseconds request = std::chrono::seconds(5);
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(30);
  // Once a message from the camera has begun, every this long must bring at
  // least MessageProgressBytes more of it (or its rest); a camera that stalls
  // or trickles inside a message ends the session as a failed read. Silence
  // between messages is not limited (heartbeats cover that).
  std::chrono::nanoseconds stall = std::chrono::seconds(10);
};

class Camera {
 public:
  static constexpr size_t kFrameQueueCapacity = 16;
  // What a message under way must bring each Timings::stall.
  static constexpr size_t kMessageProgressBytes = 4096;

  // A session that is not connected yet. Shared by its users (the web bridge
  // hands one session to many requests); the last holder's release closes it.
  static std::shared_ptr<Camera> New(std::string name, std::string ip, int port);
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  const std::string name;
  const std::string ip;
  const int port;

  // The dialler of the next connect; nullptr means the OS TCP stack. Only
  // used inside ConnectContext, so it must outlive that call only.
  void SetDialer(Dialer* dialer);
  // Before connecting only.
  void SetTimings(const Timings& timings);
  // Before connecting only. Off, pushed frames reach subscribers and
  // LatestFrame only, and Frames() stays empty (until it is closed at the
  // end): for users that never take from it, so it holds no pictures for
  // nobody.
  void SetFrameQueue(bool enabled);

  // Dials IP:Port (at most 10 s, and within the scope) and starts the reader
  // and heartbeat tasks. Error: "connect to ADDR: cause"; the session can
  // then be connected again.
  Error ConnectContext(const Scope& scope);
  Error Connect();

  // False once the session has ended (and before it ever connected).
  bool IsConnected() const;

  // Ends the session once and waits until the reader has finished, so nothing
  // is delivered after it returns. Safe to call again and from any task
  // except an event callback.
  void Close();

  // Commands: each sends one request and waits up to 5 s for its answer.
  Result<FramePtr> Capture();
  // The camera's answer header, unparsed.
  Result<std::string> GetStatus();
  Error SetFPS(int64_t fps);
  Error SetQuality(int64_t quality);
  Error SetPrivacy(bool enabled);

  // Pushed frames, 16 at most; the oldest is dropped when nobody keeps up.
  // Closed (Take gives nullopt once drained) when the session ends. Its
  // consumers compete: each frame goes to one of them. For a single consumer
  // such as the stream command.
  FrameQueue& Frames() { return frames_; }
  // A queue of its own for one of several consumers (the bridge's viewers):
  // every pushed frame from now on, starting with the latest one, the oldest
  // dropped beyond `capacity`. Unsubscribes when destroyed; closed when the
  // session ends (at once, if it already has).
  std::unique_ptr<FrameSubscription> Subscribe(size_t capacity);
  // The last pushed frame (never a Capture result); nullptr before the first.
  // Still answers after the session has ended.
  FramePtr LatestFrame() const;
  void OnEvent(EventCallback callback);

 private:
  struct PendingResponse {
    uint8_t flags = 0;
    std::string header_json;
    SharedBytes body;
  };
  struct PendingRequest {
    BoundedQueue<PendingResponse> ch{1};
    Signal arrived;  // set after the one put into ch
  };

  Camera(std::string name, std::string ip, int port);

  Error send(uint8_t flags, uint32_t request_id, const nlohmann::ordered_json& header);
  std::shared_ptr<PendingRequest> RegisterPending(uint32_t request_id);
  std::shared_ptr<PendingRequest> RemovePending(uint32_t request_id);
  Result<PendingResponse> SendAndWait(uint32_t request_id, const nlohmann::ordered_json& header,
                                      std::chrono::nanoseconds timeout);
  Error SendAndWaitAck(uint32_t request_id, const nlohmann::ordered_json& header, std::chrono::nanoseconds timeout);
  void ReadLoop();
  // Both take the header already parsed once by the reader.
  void HandleFrame(const nlohmann::ordered_json& header, SharedBytes body);
  void HandleEvent(const nlohmann::ordered_json& header);
  // Wakes the consumers of frames handed on in a batch; on the reader task.
  void WakeConsumers();
  void FailAllPending();
  void HeartbeatLoop();
  // Closes closeCh and the connection, the first time only.
  void CloseOnce();

  Dialer* dialer_ = nullptr;  // set before connecting
  Timings timings_;           // set before connecting

  // Set once by ConnectContext before the tasks start and never replaced;
  // closing it from another task is how a blocked read or write is cut short.
  std::unique_ptr<Conn> conn_owner_;
  std::atomic<Conn*> conn_{nullptr};

  std::mutex mu_;  // makes whole-message writes to conn_ one at a time

  FrameQueue frames_{kFrameQueueCapacity};
  bool frame_queue_ = true;  // set before connecting
  // Closed by the reader, after its last publish, as frames_ is.
  const std::shared_ptr<FrameFanOut> fanout_ = FrameFanOut::New();
  // Reader task only. With a connection that says when a read is about to
  // wait, frames that arrive back to back reach frames_ and the subscribers
  // in batches: their consumers are woken once a quarter of a queue waits,
  // or when the reader is about to wait for the camera, instead of once per
  // frame. A frame therefore never waits longer for its consumer than the
  // reader takes for the frames that are already arriving behind it.
  bool batched_ = false;
  bool unwoken_frames_ = false;   // frames_ got frames without waking its taker
  bool unwoken_viewers_ = false;  // as may a subscriber

  std::mutex event_mu_;  // guards event_cbs_
  std::vector<EventCallback> event_cbs_;

  Signal close_ch_;   // set once, when the session ends
  Signal read_done_;  // set by the reader when its clean-up is over

  std::mutex pending_mu_;  // guards pending_
  std::unordered_map<uint32_t, std::shared_ptr<PendingRequest>> pending_;

  mutable std::shared_mutex latest_frame_mu_;  // guards latest_frame_
  FramePtr latest_frame_;

  std::thread reader_;
  std::thread heartbeat_;
};

}  // namespace kiv::camera
