// Cancellation scopes: a deadline and a cancel switch that long operations
// take and pass on. A child scope ends when its parent ends, when it is
// cancelled, or when its own deadline passes, whichever comes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace kiv {

using Clock = std::chrono::steady_clock;

class Scope {
 public:
  struct State;  // shared by all copies of one scope

  // The root scope: never ends.
  static Scope Background();

  Scope WithCancel() const;
  Scope WithDeadline(Clock::time_point deadline) const;
  Scope WithTimeout(Clock::duration timeout) const;

  // Ends this scope and every scope derived from it.
  void Cancel() const;

  bool Done() const;
  // Empty while running; "context canceled" or "context deadline exceeded".
  Error Err() const;
  // The earliest deadline of this scope and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt: none), never negative.
  std::optional<Clock::duration> Remaining() const;
  // Remaining time in milliseconds for poll(): -1 when there is no deadline,
  // capped by cap_ms when cap_ms >= 0.
  int PollTimeoutMs(int cap_ms = -1) const;

  // Waits until the scope ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // A file descriptor that becomes readable when the scope ends, for poll().
  // Owned by the scope; valid while any copy of the scope lives.
  int WakeFd() const;

  // Calls fn once when the scope ends (at once if it already has), on the
  // thread that ends it. The returned handle unregisters on destruction.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Scope;
    std::weak_ptr<Scope::State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Sentinels for Error::Is.
  static const Error& Canceled();
  static const Error& DeadlineExceeded();

 private:
  explicit Scope(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kiv
