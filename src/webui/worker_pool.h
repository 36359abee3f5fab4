// Threads for request handlers: one per task under way, made when no idle
// thread is waiting, so a handler that runs for hours never delays another.
// A few threads wait for the next task a short while; the rest end as soon
// as their task is done, so a burst leaves no crowd of threads behind.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kiv::webui {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_idle = 4, std::chrono::milliseconds idle_exit = std::chrono::seconds(2))
      : max_idle_(max_idle), idle_exit_(idle_exit) {}
  // Waits until every thread has ended; tasks still queued are dropped
  // unrun, so callers finish their work first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on an idle thread or a new one. False, with the task not
  // taken, when no thread can be made for it.
  bool Submit(std::function<void()> task);

  // Threads alive right now.
  size_t Threads();

 private:
  void Run();

  const size_t max_idle_;
  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace kiv::webui
