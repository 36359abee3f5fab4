#include "webui/worker_pool.h"

#include <system_error>
#include <thread>

namespace kiv::webui {

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  tasks_.clear();
  work_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  if (tasks_.size() <= idle_) {
    work_.notify_one();
    return true;
  }
  try {
    std::thread([this] { Run(); }).detach();
    ++threads_;
  } catch (const std::system_error&) {
    // No thread for it now; give it back unless an idle one will take it.
    if (tasks_.size() > idle_) {
      tasks_.pop_back();
      return false;
    }
    work_.notify_one();
  }
  return true;
}

size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (idle_ >= max_idle_ && tasks_.empty()) break;
    ++idle_;
    bool woken = work_.wait_for(lock, idle_exit_, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (stopping_ || !woken) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks handle their own failures; this keeps a stray one from
      // ending the process.
    }
    task = nullptr;  // whatever the task holds goes before the thread waits again
    lock.lock();
  }
  // The last thing done with the pool: the destructor may run as soon as
  // the lock is released.
  --threads_;
  ended_.notify_all();
}

}  // namespace kiv::webui
