/*
 * Tests the system clock's waitUntil and the FakeClock used in other tests. Waits return true when
 * their time comes and false when their context ends. FakeClock timeouts fire only when advance()
 * reaches them. awaitWaiters blocks the test until a waiter thread is actually waiting, so
 * advancing or cancelling cannot race ahead of the wait.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_clock.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(SystemClock, WaitEndsWithItsContextAndPastTimesReturnAtOnce) {
  const auto clock = systemClock();
  EXPECT_TRUE(clock->waitUntil(Context::background(), clock->now() - 1h));

  const Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  EXPECT_FALSE(clock->waitUntil(ctx, clock->now() + 1h));
  // A cancelled context wins even over a time already past.
  EXPECT_FALSE(clock->waitUntil(ctx, clock->now() - 1h));

  const Context later = Context::withCancel(Context::background());
  // The cancel may land before or during the wait; in both cases the wait must return false.
  std::jthread canceller([&] { later.cancel(); });
  EXPECT_FALSE(clock->waitUntil(later, clock->now() + 1h));
}

TEST(FakeClock, WaitsEndWhenTimeIsAdvancedPastThemOrTheirContextEnds) {
  FakeClock clock;
  const auto start = clock.now();
  bool reached = false;
  std::jthread waiter([&] { reached = clock.waitUntil(Context::background(), start + 10s); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(9s);
  EXPECT_EQ(clock.waiters(), 1U);
  clock.advance(1s);
  EXPECT_EQ(clock.waiters(), 0U);  // a wait whose time has come no longer counts
  waiter.join();
  EXPECT_TRUE(reached);

  const Context ctx = Context::withCancel(Context::background());
  bool ended = true;
  std::jthread cancelled([&] { ended = clock.waitFor(ctx, 1h); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  ctx.cancel();
  cancelled.join();
  EXPECT_FALSE(ended);
}

TEST(FakeClock, TimeoutsEndWhenTimeReachesThem) {
  FakeClock clock;
  const Context parent = Context::withCancel(Context::background());
  const Context bound = clock.withTimeout(parent, 10s);
  const Context longer = clock.withTimeout(parent, 15s);
  clock.advance(9s);
  EXPECT_FALSE(bound.done());
  clock.advance(1s);
  ASSERT_TRUE(bound.done());
  // A timeout's error carries the deadline code rather than a plain cancel.
  EXPECT_TRUE(bound.err()->is(deadlineExceeded().code()));
  EXPECT_FALSE(longer.done());
  parent.cancel();
  EXPECT_TRUE(longer.done());
  // A zero timeout is done at once, before any advance.
  EXPECT_TRUE(clock.withTimeout(parent, 0s).done());
}

}  // namespace
}  // namespace veraro
