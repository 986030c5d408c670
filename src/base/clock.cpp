/*
 * Implements the process-wide system clock: wall time from std::chrono::system_clock, timeouts
 * delegated to Context, and waits cut into slices of at most one second. The wall clock is re-read
 * before each slice, so a changed clock moves the wake-up.
 */
#include "base/clock.hpp"

#include <algorithm>

namespace veraro {
namespace {

// Long waits are cut into slices so that a changed wall clock is noticed.
constexpr std::chrono::seconds kWallClockSlice{1};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override { return std::chrono::system_clock::now(); }

  [[nodiscard]] Context withTimeout(const Context& parent, Duration timeout) const override {
    return Context::withTimeout(
        parent, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  bool waitUntil(const Context& ctx, TimePoint until) const override {
    while (!ctx.done()) {
      // Recomputed each slice, so a wall clock set forward ends the wait early and one set back
      // extends it.
      const auto left = until - now();
      if (left <= Duration::zero()) {
        return true;
      }
      const auto slice = std::min<std::chrono::steady_clock::duration>(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(left), kWallClockSlice);
      // True means the context ended; a slice that merely runs out loops to re-read the clock.
      if (ctx.waitFor(slice)) {
        return false;
      }
    }
    return false;
  }
};

}  // namespace

std::shared_ptr<const Clock> systemClock() {
  // One instance is built on first call and shared by every caller.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace veraro
