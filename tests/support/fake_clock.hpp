#pragma once

// A clock that tests move by hand. Waits end when the test advances time
// past them or their context ends; awaitWaiters lets a test wait until the
// code under test is blocked on the clock before it moves time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace veraro::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1})
      : now_(start) {}

  [[nodiscard]] TimePoint now() const override {
    std::scoped_lock lock(mu_);
    return now_;
  }

  bool waitUntil(const Context& ctx, TimePoint until) const override {
    const Context::Registration wake = ctx.onCancel([this] {
      std::scoped_lock lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiters_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return ctx.done() || now_ >= until; });
    --waiters_;
    changed_.notify_all();
    return !ctx.done();
  }

  [[nodiscard]] Context withTimeout(const Context& parent, Duration timeout) const override {
    const Context child = Context::withCancel(parent);
    std::scoped_lock lock(mu_);
    if (timeout <= Duration::zero()) {
      child.cancel(deadlineExceeded());
    } else {
      deadlines_.emplace_back(now_ + timeout, child);
    }
    return child;
  }

  void advance(Duration by) { set(now() + by); }

  void set(TimePoint to) {
    std::vector<Context> expired;
    {
      std::scoped_lock lock(mu_);
      now_ = to;
      std::erase_if(deadlines_, [&](const std::pair<TimePoint, Context>& entry) {
        if (entry.first > now_) {
          return false;
        }
        expired.push_back(entry.second);
        return true;
      });
      changed_.notify_all();
    }
    // Outside the lock: cancellation runs callbacks that may read the clock.
    for (const Context& ctx : expired) {
      ctx.cancel(deadlineExceeded());
    }
  }

  [[nodiscard]] std::size_t waiters() const {
    std::scoped_lock lock(mu_);
    return waiters_;
  }

  // Waits (in real time, at most `limit`) until at least `count` callers
  // are blocked in waitUntil.
  bool awaitWaiters(std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return waiters_ >= count; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  mutable std::size_t waiters_ = 0;
  mutable std::vector<std::pair<TimePoint, Context>> deadlines_;
};

}  // namespace veraro::testing
