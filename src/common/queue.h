// Thread primitives: a bounded queue that can be closed, a once-set signal,
// and waiting for the first of several signals.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kiv {

// A bounded FIFO. Producers never wait: TryPut fails when full, PutDropOldest
// makes room by dropping the oldest item. Take waits; it gives nullopt only
// once the queue is closed and drained.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False when full or closed.
  bool TryPut(T item) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    WakeTaker(lock);
    return true;
  }

  // TryPut for a producer that hands items on in batches: a waiting taker
  // is woken only once `wake_at` items wait; Wake() wakes it for fewer, and
  // the producer must call it before it stops putting for a while (a taker
  // could otherwise sleep beside queued items). With `wake_at` below the
  // capacity a taker is woken before anything has to be dropped.
  bool TryPutBatched(T item, size_t wake_at) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    if (items_.size() >= wake_at) {
      WakeTaker(lock);
    }
    return true;
  }

  // Wakes a waiting taker if items wait.
  void Wake() {
    std::unique_lock lock(mu_);
    if (!items_.empty()) WakeTaker(lock);
  }

  // Puts the item, dropping the oldest when full. Returns how many were
  // dropped (0 or 1); false-like 0 also when closed (the item is discarded).
  // The dropped item goes to *oldest when given.
  size_t PutDropOldest(T item, bool* accepted = nullptr, std::optional<T>* oldest = nullptr) {
    std::unique_lock lock(mu_);
    if (closed_) {
      if (accepted) *accepted = false;
      return 0;
    }
    size_t dropped = 0;
    if (items_.size() >= capacity_) {
      if (oldest) *oldest = std::move(items_.front());
      items_.pop_front();
      dropped = 1;
    }
    items_.push_back(std::move(item));
    if (accepted) *accepted = true;
    WakeTaker(lock);
    return dropped;
  }

  // Waits for an item; nullopt when closed and drained.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_) {
      ++waiting_;
      cv_.wait(lock, [&] { return !items_.empty() || closed_; });
      --waiting_;
    }
    return PopLocked();
  }

  // Like Take, but gives up after the timeout. *closed tells a closed and
  // drained queue from a timeout.
  std::optional<T> TakeFor(std::chrono::steady_clock::duration timeout, bool* closed = nullptr) {
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_) {
      ++waiting_;
      cv_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
      --waiting_;
    }
    if (closed) *closed = items_.empty() && closed_;
    return PopLocked();
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Items already queued stay takeable; later puts fail.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool ClosedAndDrained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // After a put: wakes one waiting taker, if there is one, once the lock is
  // released, so the taker does not wake only to wait for the lock. A taker
  // waits only on an empty queue, so this costs a wake-up per put only while
  // the takers keep up; a taker that is busy is never signalled.
  void WakeTaker(std::unique_lock<std::mutex>& lock) {
    const bool wake = waiting_ > 0;
    lock.unlock();
    if (wake) cv_.notify_one();
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_, waiting_ and closed_
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t waiting_ = 0;  // takers blocked in cv_
  bool closed_ = false;
};

// A signal that is set once and stays set; waiters can also wait on several
// signals at once through a shared Waiter.
class Signal {
 public:
  Signal() : state_(std::make_shared<State>()) {}

  // Sets the signal; true for the call that set it first.
  bool Set() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(state_->mu);
      if (state_->set) return false;
      state_->set = true;
      waiters.swap(state_->waiters);
      state_->cv.notify_all();
    }
    for (auto& w : waiters) w->Wake();
    return true;
  }
  bool IsSet() const {
    std::lock_guard lock(state_->mu);
    return state_->set;
  }
  void Wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->set; });
  }
  // True when set within the timeout.
  bool WaitFor(std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->set; });
  }

  // Waits for the first of several signals, up to the timeout. Returns the
  // index of a signal that is set, or -1 on timeout.
  static int WaitAny(const std::vector<const Signal*>& signals, std::chrono::steady_clock::duration timeout);

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void Wake() {
      std::lock_guard lock(mu);
      woken = true;
      cv.notify_all();
    }
  };
  struct State {
    std::mutex mu;  // guards set and waiters
    std::condition_variable cv;
    bool set = false;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };
  std::shared_ptr<State> state_;
};

inline int Signal::WaitAny(const std::vector<const Signal*>& signals, std::chrono::steady_clock::duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto waiter = std::make_shared<Waiter>();
  auto first_set = [&]() -> int {
    for (size_t i = 0; i < signals.size(); ++i) {
      if (signals[i]->IsSet()) return static_cast<int>(i);
    }
    return -1;
  };
  for (const Signal* s : signals) {
    std::lock_guard lock(s->state_->mu);
    if (!s->state_->set) s->state_->waiters.push_back(waiter);
  }
  int idx = first_set();
  {
    std::unique_lock lock(waiter->mu);
    while (idx < 0) {
      if (!waiter->cv.wait_until(lock, deadline, [&] { return waiter->woken; })) break;
      waiter->woken = false;
      lock.unlock();
      idx = first_set();
      lock.lock();
    }
  }
  for (const Signal* s : signals) {
    std::lock_guard lock(s->state_->mu);
    auto& ws = s->state_->waiters;
    for (auto it = ws.begin(); it != ws.end(); ++it) {
      if (*it == waiter) {
        ws.erase(it);
        break;
      }
    }
  }
  return idx < 0 ? first_set() : idx;
}

}  // namespace kiv
