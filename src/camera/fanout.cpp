#include "camera/fanout.h"

#include <algorithm>
#include <optional>

namespace kiv::camera {

FrameSubscription::~FrameSubscription() { fanout_->unsubscribe(subscriber_.get()); }

FrameQueue& FrameSubscription::Frames() { return subscriber_->queue; }

uint64_t FrameSubscription::Dropped() const { return subscriber_->dropped.load(std::memory_order_relaxed); }

std::unique_ptr<FrameSubscription> FrameFanOut::Subscribe(size_t capacity) {
  auto subscriber = std::make_shared<Subscriber>(capacity);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      subscriber->queue.Close();
    } else {
      if (last_) subscriber->queue.TryPut(last_);
      subscribers_.push_back(subscriber);
    }
  }
  return std::unique_ptr<FrameSubscription>(new FrameSubscription(shared_from_this(), std::move(subscriber)));
}

void FrameFanOut::Publish(const FramePtr& frame) { Hand(frame, false); }

bool FrameFanOut::PublishBatched(const FramePtr& frame) { return Hand(frame, true); }

FramePtr FrameFanOut::TakeList(const FramePtr* frame) {
  FramePtr replaced;
  std::lock_guard lock(mu_);
  // Taking the list and the last frame together: a subscriber is either in
  // this list or starts with this frame, never both.
  if (frame != nullptr) replaced = std::exchange(last_, *frame);
  publishing_.assign(subscribers_.begin(), subscribers_.end());
  return replaced;
}

bool FrameFanOut::Hand(const FramePtr& frame, bool batched) {
  FramePtr replaced = TakeList(&frame);
  bool unwoken = false;
  last_publish_ = {publishing_.size(), 0};
  // Frames dropped here are released outside every lock, so their buffers
  // never go back to the body pool under one.
  for (const auto& s : publishing_) {
    const size_t wake_at = batched ? std::max<size_t>(1, s->queue.Capacity() / 4) : 1;
    unwoken = unwoken || wake_at > 1;
    if (s->queue.TryPutBatched(frame, wake_at)) continue;
    ++last_publish_.full;
    if (std::optional<FramePtr> oldest = s->queue.TryTake()) {
      dropped_.push_back(std::move(*oldest));
      s->dropped.fetch_add(1, std::memory_order_relaxed);
    }
    // A viewer that took a frame meanwhile has made room; if not, this frame
    // is the one it loses.
    if (!s->queue.TryPutBatched(frame, wake_at)) s->dropped.fetch_add(1, std::memory_order_relaxed);
  }
  publishing_.clear();
  dropped_.clear();
  return unwoken;
}

void FrameFanOut::Wake() {
  TakeList(nullptr);
  for (const auto& s : publishing_) s->queue.Wake();
  publishing_.clear();
}

void FrameFanOut::Close() {
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    subscribers = subscribers_;
  }
  for (const auto& s : subscribers) s->queue.Close();
}

size_t FrameFanOut::Subscribers() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

void FrameFanOut::unsubscribe(const Subscriber* subscriber) {
  std::shared_ptr<Subscriber> gone;
  std::lock_guard lock(mu_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                         [&](const std::shared_ptr<Subscriber>& s) { return s.get() == subscriber; });
  if (it == subscribers_.end()) return;
  gone = std::move(*it);
  subscribers_.erase(it);
}

}  // namespace kiv::camera
