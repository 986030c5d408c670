#pragma once

// The clock seam: wall time, and waiting until a wall time or a
// cancellation. Everything that reasons about expiry, renewal, back-off or
// leases takes a Clock, so that tests drive time instead of sleeping.

#include <chrono>
#include <memory>

#include "base/context.hpp"
#include "base/time.hpp"

namespace veraro {

class Clock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Duration = std::chrono::system_clock::duration;

  virtual ~Clock() = default;

  [[nodiscard]] virtual TimePoint now() const = 0;

  // Blocks until `until` has come (true) or `ctx` ended (false; at once when
  // it already has). A time already past returns true at once unless `ctx`
  // has ended.
  virtual bool waitUntil(const Context& ctx, TimePoint until) const = 0;

  // A child of `parent` that ends with deadlineExceeded() once this clock
  // has moved `timeout` on. Bounds that tests must drive (request and
  // sign-in bounds, leases) are made here rather than by Context directly.
  [[nodiscard]] virtual Context withTimeout(const Context& parent, Duration timeout) const = 0;

  [[nodiscard]] Time nowTime() const { return Time::fromSystem(now()); }
  bool waitFor(const Context& ctx, Duration duration) const {
    return waitUntil(ctx, now() + duration);
  }
};

// The system's wall clock; waits end promptly when their context does and
// follow changes of the wall clock within a second.
std::shared_ptr<const Clock> systemClock();

}  // namespace veraro
