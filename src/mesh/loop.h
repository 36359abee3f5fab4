// An event loop on a thread of its own: readable file descriptors, timers and
// functions posted from other threads, run one at a time in order. The mesh
// data path (lwIP, the WireGuard devices, their transports) lives on one such
// loop, so none of it needs locks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kiv::mesh {

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = uint64_t;
  using HookId = uint64_t;

  Loop();
  // Stops the loop and joins its thread; never call it on the loop thread.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Any thread. Runs fn on the loop thread after what was posted before; false
  // (and fn dropped) once the loop has stopped.
  bool Post(std::function<void()> fn);
  // Any thread. Runs fn on the loop and returns when it has run; on the loop
  // thread itself fn runs at once. False when the loop has stopped.
  bool RunSync(const std::function<void()>& fn);
  bool InLoopThread() const { return std::this_thread::get_id() == thread_id_; }

  // The rest is for the loop thread only.

  TimerId AddTimer(Clock::time_point at, std::function<void()> fn);
  void CancelTimer(TimerId id);
  // fn runs whenever fd is readable (level-triggered) until Unwatch.
  void WatchReadable(int fd, std::function<void()> fn);
  void Unwatch(int fd);
  // Runs after every round of events; returns when it next needs to run.
  HookId AddRoundHook(std::function<std::optional<Clock::time_point>()> fn);
  void RemoveRoundHook(HookId id);

 private:
  void Run();
  void RunPosted();
  int WaitTimeoutMs();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::thread::id thread_id_;

  std::mutex mu_;  // guards posted_ and stopped_
  std::deque<std::function<void()>> posted_;
  bool stopped_ = false;
  std::atomic<bool> wake_pending_{false};

  // Loop thread only.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::unordered_map<TimerId, Clock::time_point> timer_at_;
  TimerId next_timer_ = 1;
  std::unordered_map<int, std::shared_ptr<std::function<void()>>> watched_;
  std::map<HookId, std::function<std::optional<Clock::time_point>()>> hooks_;
  HookId next_hook_ = 1;
};

}  // namespace kiv::mesh
