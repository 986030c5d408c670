/*
 * Tests Context. Cancellation and deadlines pass from a parent to its children and never upward,
 * and only the first cause of ending is kept. onCancel callbacks run once, at once if the context
 * is already done, and never after their Registration is destroyed. Destroying a registration
 * waits for its running callback unless it is destroyed from inside that callback. Some tests use
 * real time with wide margins because the context's own timer and waits are under test.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veraro {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(Context, CancelReachesChildrenNotParents) {
  const Context root = Context::withCancel(Context::background());
  const Context child = Context::withCancel(root);
  const Context grandchild = Context::withTimeout(child, 1h);
  const Context sibling = Context::withCancel(root);

  std::atomic<int> grandchild_calls = 0;
  // The registration must stay alive, since a destroyed one never runs its callback.
  auto registration = grandchild.onCancel([&] { ++grandchild_calls; });

  child.cancel(Error(Code::Auth, "signed out"));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  ASSERT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err()->is(Code::Auth));
  EXPECT_EQ(grandchild_calls, 1);

  // Only the first cause counts and callbacks run once.
  grandchild.cancel(Error(Code::Quota));
  child.cancel();
  EXPECT_TRUE(child.err()->is(Code::Auth));
  EXPECT_EQ(grandchild_calls, 1);

  root.cancel();
  // Cancelling without a cause gives contextCanceled's detail.
  EXPECT_EQ(sibling.err()->detail(), contextCanceled().detail());
  // A child of a finished context starts finished.
  EXPECT_EQ(Context::withCancel(root).err()->detail(), contextCanceled().detail());

  EXPECT_FALSE(Context::background().done());
  Context::background().cancel();
  // background() cannot be cancelled and never reports done.
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineFiresCallbacksPromptlyWithoutWaiters) {
  const Context parent = Context::withCancel(Context::background());
  const auto start = Clock::now();
  const Context timed = Context::withTimeout(parent, 60ms);
  const Context child = Context::withCancel(timed);
  // A child inherits its parent's deadline.
  EXPECT_EQ(child.deadline(), timed.deadline());
  // A later deadline below an earlier one does not extend it.
  EXPECT_EQ(Context::withTimeout(timed, 1h).deadline(), timed.deadline());

  std::atomic<bool> fired = false;
  std::atomic<Clock::duration::rep> fired_after = 0;
  auto registration = child.onCancel([&] {
    fired_after = (Clock::now() - start).count();
    fired = true;
  });
  EXPECT_FALSE(timed.done());

  // Real time: the context's own deadline timer is under test, with nobody waiting.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(fired);
  EXPECT_GE(Clock::duration(fired_after.load()), 60ms);
  // Allows up to 100 ms of lateness for timer and scheduling delay.
  EXPECT_LT(Clock::duration(fired_after.load()), 60ms + 100ms);
  EXPECT_TRUE(timed.done());
  EXPECT_EQ(child.err()->detail(), deadlineExceeded().detail());
  EXPECT_FALSE(parent.done());
}

TEST(Context, DoneReportsAPassedDeadlineAtOnce) {
  const Context past = Context::withDeadline(Context::background(), Clock::now() - 1ms);
  EXPECT_TRUE(past.done());
  EXPECT_EQ(past.err()->detail(), deadlineExceeded().detail());
  // A cause given later does not replace the deadline.
  past.cancel(Error(Code::Auth));
  EXPECT_FALSE(past.err()->is(Code::Auth));

  int calls = 0;
  auto registration = past.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);  // already done: runs at once
}

TEST(Context, WaitForReturnsEarlyOnCancel) {
  const Context ctx = Context::withCancel(Context::background());
  // False means the wait timed out without the context ending.
  EXPECT_FALSE(ctx.waitFor(20ms));

  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);  // real time: the wait under test is the context's own
    ctx.cancel();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);

  const Context timed = Context::withTimeout(Context::background(), 30ms);
  const auto timed_start = Clock::now();
  // wait() has no timeout, so it returns only once the 30 ms deadline ends the context.
  timed.wait();
  EXPECT_LT(Clock::now() - timed_start, 5s);
  EXPECT_TRUE(timed.done());
}

TEST(Context, DestroyedRegistrationNeverRuns) {
  const Context ctx = Context::withCancel(Context::background());
  int dropped = 0;
  int moved_calls = 0;
  {
    auto registration = ctx.onCancel([&] { ++dropped; });
  }
  Context::Registration kept;
  {
    auto registration = ctx.onCancel([&] { ++moved_calls; });
    // Moving the registration keeps the callback armed. Only the moved-from object is destroyed at
    // the closing brace.
    kept = std::move(registration);
  }
  ctx.cancel();
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(moved_calls, 1);
}

TEST(Context, RegistrationDestructionWaitsForARunningCallback) {
  const Context ctx = Context::withCancel(Context::background());
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  auto registration = std::make_unique<Context::Registration>(ctx.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);  // still running when the registration goes
    finished = true;
  }));
  std::jthread canceller([&] { ctx.cancel(); });
  while (!started) {
    std::this_thread::yield();
  }
  // reset() runs here while the callback sleeps on the canceller thread, so finished is true only
  // if destruction waited for it.
  registration.reset();
  EXPECT_TRUE(finished);
}

TEST(Context, CallbackMayDestroyItsOwnRegistration) {
  const Context ctx = Context::withCancel(Context::background());
  std::unique_ptr<Context::Registration> registration;
  bool ran = false;
  registration = std::make_unique<Context::Registration>(ctx.onCancel([&] {
    ran = true;
    registration.reset();  // must not wait for itself
  }));
  ctx.cancel();
  EXPECT_TRUE(ran);
  // The registration was destroyed from inside its own callback without blocking on itself.
  EXPECT_FALSE(registration);
}

}  // namespace
}  // namespace veraro
