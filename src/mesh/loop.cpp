/*
 * Waits for descriptors, timers and calls from other threads on one thread with epoll. A round
 * takes its timeout from the earliest timer and the round hooks, waits, then runs the handlers of
 * ready descriptors, the posted functions and the due timers, in that order. Other threads hand
 * work in through a queue under mu_ and an eventfd that ends the wait; timers, watches and hooks
 * have no lock and belong to the loop thread.
 */
#include "mesh/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <future>

#include "common/log.h"

namespace kiv::mesh {

Loop::Loop() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) log::Fatalf("event loop: {}", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  // The thread waits until thread_id_ is set, so InLoopThread never races.
  std::promise<void> id_set;
  auto id_ready = id_set.get_future();
  thread_ = std::thread([this, ready = std::move(id_ready)]() mutable {
    ready.wait();
    Run();
  });
  thread_id_ = thread_.get_id();
  id_set.set_value();
}

Loop::~Loop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Ends a blocked epoll_wait; Run finishes that round and returns at its stopped_ check, which
  // lets the join complete.
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(wake_fd_);
  close(epoll_fd_);
}

bool Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    posted_.push_back(std::move(fn));
  }
  // While the flag is set a wake is already under way, so further posts save the system call. Run
  // clears it before taking the batch, so a post too late for that batch writes again.
  if (!wake_pending_.exchange(true)) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  return true;
}

bool Loop::RunSync(const std::function<void()>& fn) {
  // Queueing fn and waiting here would block the very thread that has to run it.
  if (InLoopThread()) {
    fn();
    return true;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu
  bool posted = Post([&] {
    fn();
    // mu and cv live on the waiter's stack: notifying under the lock keeps RunSync from returning
    // and destroying them too early.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  if (!posted) return false;
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return true;
}

Loop::TimerId Loop::AddTimer(Clock::time_point at, std::function<void()> fn) {
  TimerId id = next_timer_++;
  // Ordered by time, then ID: begin() is the earliest timer, and timers for the same instant fire
  // in the order they were added.
  timers_.emplace(std::make_pair(at, id), std::move(fn));
  timer_at_.emplace(id, at);
  return id;
}

void Loop::CancelTimer(TimerId id) {
  auto it = timer_at_.find(id);
  if (it == timer_at_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timer_at_.erase(it);
}

void Loop::WatchReadable(int fd, std::function<void()> fn) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  // epoll refuses to add a descriptor twice, so a second watch just replaces the handler.
  bool had = watched_.count(fd) > 0;
  watched_[fd] = std::make_shared<std::function<void()>>(std::move(fn));
  if (!had && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    log::Printf("event loop: watch fd {}: {}", fd, std::strerror(errno));
    watched_.erase(fd);
  }
}

void Loop::Unwatch(int fd) {
  if (watched_.erase(fd) > 0) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

Loop::HookId Loop::AddRoundHook(std::function<std::optional<Clock::time_point>()> fn) {
  HookId id = next_hook_++;
  hooks_.emplace(id, std::move(fn));
  return id;
}

void Loop::RemoveRoundHook(HookId id) { hooks_.erase(id); }

void Loop::RunPosted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    // The batch runs without mu_, so its functions may call Post; what they add waits for the next
    // round.
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

int Loop::WaitTimeoutMs() {
  std::optional<Clock::time_point> next;
  if (!timers_.empty()) next = timers_.begin()->first.first;
  // A hook may be removed by another hook; iterate over a snapshot of ids.
  std::vector<HookId> ids;
  ids.reserve(hooks_.size());
  for (auto& [id, fn] : hooks_) ids.push_back(id);
  for (HookId id : ids) {
    auto it = hooks_.find(id);
    if (it == hooks_.end()) continue;
    auto fn = it->second;
    auto at = fn();
    if (at && (!next || *at < *next)) next = at;
  }
  if (!next) return -1;
  auto now = Clock::now();
  if (*next <= now) return 0;
  // Round up so we do not wake a hair early and spin.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void Loop::Run() {
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  for (;;) {
    int timeout = WaitTimeoutMs();
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (!posted_.empty()) timeout = 0;
    }
    int n = epoll_wait(epoll_fd_, events, kMaxEvents, timeout);
    if (n < 0 && errno != EINTR) log::Fatalf("event loop: epoll_wait: {}", std::strerror(errno));
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t v;
        (void)!read(wake_fd_, &v, sizeof v);
        wake_pending_.store(false);
        continue;
      }
      auto it = watched_.find(fd);
      // An earlier handler of this round may have unwatched fd.
      if (it == watched_.end()) continue;
      auto handler = it->second;  // survives an Unwatch from inside
      (*handler)();
    }
    RunPosted();
    auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      // Out of both maps before it runs, so the callback may add or cancel timers, its own ID
      // included.
      auto node = timers_.extract(timers_.begin());
      timer_at_.erase(node.key().second);
      node.mapped()();
    }
  }
}

}  // namespace kiv::mesh
