/*
 * Implements scopes as shared State objects that end once and tell whoever waits on them. Cancel,
 * the deadline thread and a parent's callback all lead to Finish, which sets done and then reaches
 * condition-variable waiters, pollers of the event descriptor and OnDone callbacks. A child is
 * tied to its parent by an OnDone registration with weak pointers both ways, so neither keeps the
 * other alive. Callbacks run with the state's mutex released, because they may lock the same scope
 * again.
 */
#include "common/scope.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv {

struct Scope::State : std::enable_shared_from_this<Scope::State> {
  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;  // earliest along the chain
  std::map<uint64_t, std::function<void()>> callbacks;
  // Starts at 1 because a Registration with id 0 holds nothing.
  uint64_t next_id = 1;
  int wake_fd = -1;
  // Keeps our registration with the parent alive; released when we end.
  std::shared_ptr<void> parent_link;

  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Finish(const Error& why);
};

namespace {

// One thread ends scopes whose deadlines pass.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer();  // never destroyed: lives until exit
    return *timer;
  }
  void Add(Clock::time_point at, std::weak_ptr<Scope::State> s) {
    std::lock_guard lock(mu_);
    bool earliest = queue_.empty() || at < queue_.begin()->first;
    // The weak pointer lets a scope die before its deadline; its entry then stays queued until
    // that time and locks to null.
    queue_.emplace(at, std::move(s));
    // The thread already sleeps until the old front's time, so only an earlier entry has to wake
    // it.
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.begin()->first;
      if (Clock::now() < at) {
        // Can return early for a new front, so the loop reads the queue again.
        cv_.wait_until(lock, at);
        continue;
      }
      auto weak = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // Finish runs callbacks, and one that calls WithDeadline would come back to Add and block on
      // mu_.
      lock.unlock();
      if (auto s = weak.lock()) s->Finish(Scope::DeadlineExceeded());
      lock.lock();
    }
  }
  std::mutex mu_;  // guards queue_
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Scope::State>> queue_;
};

}  // namespace

void Scope::State::Finish(const Error& why) {
  std::map<uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(mu);
    // The first reason wins; later calls change nothing.
    if (done) return;
    done = true;
    err = why;
    fns.swap(callbacks);
    if (wake_fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }
    cv.notify_all();
  }
  // Unregistering locks the parent's mu, so it waits until our own is released.
  parent_link.reset();
  // Runs in order of registration, since the map is sorted by id.
  for (auto& [id, fn] : fns) fn();
}

const Error& Scope::Canceled() {
  static const Error kSentinel = Error::New("context canceled");
  return kSentinel;
}

const Error& Scope::DeadlineExceeded() {
  static const Error kSentinel = Error::New("context deadline exceeded");
  return kSentinel;
}

Scope Scope::Background() {
  static const Scope kRoot(std::make_shared<State>());
  return kRoot;
}

Scope Scope::WithCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
  }
  std::weak_ptr<State> weak = child;
  // The child ends with its parent, for the parent's reason.
  auto reg = std::make_shared<Registration>();
  *reg = OnDone([weak, parent = std::weak_ptr<State>(state_)] {
    // Used only if the parent's state is already gone.
    Error why = Scope::Canceled();
    if (auto p = parent.lock()) {
      std::lock_guard lock(p->mu);
      why = p->err;
    }
    if (auto c = weak.lock()) c->Finish(why);
  });
  // If the parent had already ended, OnDone has run the callback, the child is done and reg is
  // empty.
  child->parent_link = reg;
  return Scope(child);
}

Scope Scope::WithDeadline(Clock::time_point deadline) const {
  Scope child = WithCancel();
  bool sooner = false;
  {
    std::lock_guard lock(child.state_->mu);
    // The child starts with the parent's deadline and only moves it closer. With 5 s left on the
    // parent, asking for 10 s changes nothing and adds no timer entry; asking for 2 s does both.
    if (!child.state_->deadline || deadline < *child.state_->deadline) {
      child.state_->deadline = deadline;
      sooner = true;
    }
  }
  if (sooner) {
    if (Clock::now() >= deadline) {
      // Ends it here so that the caller gets a scope that is already done.
      child.state_->Finish(DeadlineExceeded());
    } else {
      DeadlineTimer::Get().Add(deadline, child.state_);
    }
  }
  return child;
}

Scope Scope::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

void Scope::Cancel() const {
  // The root is shared by all callers of Background, so ending it would reach scopes that have
  // nothing to do with this one.
  if (state_.get() == Background().state_.get()) return;
  state_->Finish(Canceled());
}

bool Scope::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Scope::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->done ? state_->err : Error();
}

std::optional<Clock::time_point> Scope::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Clock::duration> Scope::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

int Scope::PollTimeoutMs(int cap_ms) const {
  auto left = Remaining();
  if (!left) return cap_ms;
  // Rounds up: with 0.3 ms left, rounding down would give 0 and make poll spin. With 1500 ms left
  // and a cap of 200 the result is 200.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  if (cap_ms >= 0 && ms > cap_ms) ms = cap_ms;
  return static_cast<int>(ms);
}

bool Scope::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void Scope::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

int Scope::WakeFd() const {
  std::lock_guard lock(state_->mu);
  if (state_->wake_fd < 0) {
    // Made on first use, so scopes that are not polled cost no descriptor. A scope that has ended
    // starts the counter at 1, which makes it readable at once.
    state_->wake_fd = ::eventfd(state_->done ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->wake_fd;
}

Scope::Registration Scope::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    // Testing done and adding the callback under one lock means Finish either takes this callback
    // or has already set done.
    if (!state_->done) {
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      reg.state_ = state_;
      return reg;
    }
  }
  // Called without the lock, since fn may lock this state, as the callback in WithCancel does.
  fn();
  return reg;
}

// Clearing the source's id keeps its destructor from removing the callback that has moved here.
Scope::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Scope::Registration& Scope::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Unregisters the old callback without ending this object's lifetime.
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Scope::Registration::~Registration() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    // Does nothing once Finish has taken the callbacks: destroying the handle then neither stops
    // fn nor waits for it.
    s->callbacks.erase(id_);
  }
  id_ = 0;
}

}  // namespace kiv
