/*
 * Ends scopes by cancellation or by timeout and checks how far the end spreads: down to
 * descendants, not up to a parent, and not to Background(). The tests derive each scope from
 * Background() and observe it through Done(), Err(), WaitFor(), an OnDone callback or the wake
 * descriptor. Waits are bounded by seconds, so a missed wake-up shows as a failure and not as a
 * hang.
 */
#include "common/scope.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(Scope, BackgroundNeverEnds) {
  Scope bg = Scope::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline());
  // poll() takes a negative timeout as waiting without limit, which fits a scope with no deadline.
  EXPECT_EQ(bg.PollTimeoutMs(), -1);
}

TEST(Scope, CancelEndsChildrenButNotParent) {
  Scope parent = Scope::Background().WithCancel();
  Scope child = parent.WithCancel();
  // The hour cannot run out during the test, so only the cancelled child can end this scope.
  Scope grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(Scope::Canceled()));
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
}

TEST(Scope, DeadlinePassesAndWakesWaiters) {
  Scope s = Scope::Background().WithTimeout(50ms);
  std::atomic<bool> called{false};
  // The registration must outlive the wait, because dropping it unregisters the callback.
  auto reg = s.OnDone([&] { called = true; });
  EXPECT_TRUE(s.WaitFor(5s));
  EXPECT_TRUE(s.Err().Is(Scope::DeadlineExceeded()));
  EXPECT_EQ(s.Err().message(), "context deadline exceeded");
  // Callbacks run on the ending thread after waiters are released.
  for (int i = 0; i < 500 && !called; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(called);
}

TEST(Scope, ChildKeepsTheEarlierDeadline) {
  Scope parent = Scope::Background().WithTimeout(100ms);
  Scope child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err().Is(Scope::DeadlineExceeded()));
}

TEST(Scope, ChildOfEndedParentIsBornEnded) {
  Scope parent = Scope::Background().WithCancel();
  parent.Cancel();
  Scope child = parent.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(Scope::Canceled()));
}

TEST(Scope, WakeFdBecomesReadable) {
  Scope s = Scope::Background().WithCancel();
  pollfd p{s.WakeFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread t([&] { s.Cancel(); });
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  t.join();
}

TEST(Scope, DroppedRegistrationIsNotCalled) {
  Scope s = Scope::Background().WithCancel();
  bool called = false;
  { auto reg = s.OnDone([&] { called = true; }); }
  s.Cancel();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kiv

TEST(Scope, ReassignedRegistrationUnregistersAndKeepsTheScopeIntact) {
  bool called = false;
  kiv::Scope scope = kiv::Scope::Background().WithCancel();
  auto reg = scope.OnDone([&] { called = true; });
  reg = kiv::Scope::Registration();  // drops the callback
  // A live registration is replaced by an empty one as well, and the scope must still end normally
  // afterwards.
  reg = scope.OnDone([] {});
  reg = {};
  scope.Cancel();
  EXPECT_FALSE(called);
  EXPECT_TRUE(scope.Done());
}
