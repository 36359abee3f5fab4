// Pushed frames handed to every viewer of a session: each subscriber has a
// small queue of its own that drops its oldest frame when its viewer falls
// behind, so a slow viewer loses only its own frames and holds up nobody.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "camera/frame.h"
#include "common/queue.h"

namespace kiv::camera {

using FrameQueue = BoundedQueue<FramePtr>;

class FrameFanOut;

// One viewer's share of the pushed frames: every frame published while it
// exists, in order, the oldest dropped when more than its capacity wait.
// Unsubscribes when destroyed. Its queue is closed when the session ends.
class FrameSubscription {
 public:
  ~FrameSubscription();
  FrameSubscription(const FrameSubscription&) = delete;
  FrameSubscription& operator=(const FrameSubscription&) = delete;

  FrameQueue& Frames();
  // Frames this viewer lost because it fell behind.
  uint64_t Dropped() const;

 private:
  friend class FrameFanOut;
  struct Subscriber {
    explicit Subscriber(size_t capacity) : queue(capacity) {}
    FrameQueue queue;
    std::atomic<uint64_t> dropped{0};
  };
  FrameSubscription(std::shared_ptr<FrameFanOut> fanout, std::shared_ptr<Subscriber> subscriber)
      : fanout_(std::move(fanout)), subscriber_(std::move(subscriber)) {}

  const std::shared_ptr<FrameFanOut> fanout_;
  const std::shared_ptr<Subscriber> subscriber_;
};

class FrameFanOut : public std::enable_shared_from_this<FrameFanOut> {
 public:
  static std::shared_ptr<FrameFanOut> New() { return std::shared_ptr<FrameFanOut>(new FrameFanOut()); }

  // A new subscriber of `capacity` frames. It starts with the last published
  // frame, if any, so a new viewer has a picture at once; every later frame
  // follows, none twice. After Close the queue is closed and empty.
  std::unique_ptr<FrameSubscription> Subscribe(size_t capacity);
  // Hands the frame to every subscriber without waiting for any. One
  // publisher at a time (the session's reader).
  void Publish(const FramePtr& frame);
  // The same for a publisher that hands frames on in batches: a waiting
  // viewer is woken once a quarter of its queue waits (at once with a queue
  // of 1 to 7), or by Wake(), which the publisher must call before it stops
  // publishing for a while. False when every viewer was woken at once
  // (all queues under 8), so no Wake() is owed.
  bool PublishBatched(const FramePtr& frame);
  void Wake();
  // What the last publish found: how many subscribers it handed the frame
  // to, and how many of them had a full queue (and lost a frame). For the
  // publisher only.
  struct PublishCounts {
    size_t subscribers = 0;
    size_t full = 0;
  };
  PublishCounts LastPublish() const { return last_publish_; }
  // Closes every subscriber's queue (what they hold stays takeable).
  void Close();
  size_t Subscribers() const;

 private:
  friend class FrameSubscription;
  using Subscriber = FrameSubscription::Subscriber;
  FrameFanOut() = default;
  void unsubscribe(const Subscriber* subscriber);
  // True when a viewer may have been left unwoken.
  bool Hand(const FramePtr& frame, bool batched);
  // Copies subscribers_ into publishing_ (and takes last_'s place for a
  // frame) under mu_.
  FramePtr TakeList(const FramePtr* frame);

  mutable std::mutex mu_;  // guards subscribers_, last_ and closed_; a leaf lock
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  FramePtr last_;
  bool closed_ = false;
  // The publisher's own: the subscribers of the publish under way and the
  // frames it dropped, kept so that a publish allocates nothing.
  std::vector<std::shared_ptr<Subscriber>> publishing_;
  std::vector<FramePtr> dropped_;
  PublishCounts last_publish_;
};

}  // namespace kiv::camera
