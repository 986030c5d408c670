#pragma once

// A clock that tests move by hand. Waits end when the test advances time
// past them or their context ends; awaitWaiters lets a test wait until the
// code under test is blocked on the clock before it moves time. Only waits
// for a time still to come count as waiters, so that right after an advance
// a test can wait for the code to wait again rather than see the old wait.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <set>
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
    const auto waiting = waiting_.insert(until);
    changed_.notify_all();
    changed_.wait(lock, [&] { return ctx.done() || now_ >= until; });
    waiting_.erase(waiting);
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

  // Callers blocked in waitUntil for a time after now.
  [[nodiscard]] std::size_t waiters() const {
    std::scoped_lock lock(mu_);
    return pendingLocked();
  }

  // Waits (in real time, at most `limit`) until at least `count` callers
  // are blocked in waitUntil for a time after now.
  bool awaitWaiters(std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return pendingLocked() >= count; });
  }

 private:
  [[nodiscard]] std::size_t pendingLocked() const {
    return static_cast<std::size_t>(std::distance(waiting_.upper_bound(now_), waiting_.end()));
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint now_;
  mutable std::multiset<TimePoint> waiting_;  // the times waitUntil callers wait for
  mutable std::vector<std::pair<TimePoint, Context>> deadlines_;
};

}  // namespace veraro::testing
