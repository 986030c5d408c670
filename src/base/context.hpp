#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace veraro {

// A cancellation context: a parent, an optional deadline, cancellation with a
// cause, a way to wait until it is done, and callbacks run once on cancel.
// A child is cancelled when its parent is. Contexts are shared handles: copies
// refer to the same state. All members are thread-safe.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root that is never cancelled and has no deadline.
  static Context background();
  // A child that can be cancelled with `cancel`.
  static Context withCancel(const Context& parent);
  // A child that is cancelled with deadlineExceeded() at `deadline`, or
  // earlier when the parent ends. done() and err() report the deadline as
  // soon as it has passed; the callbacks run promptly on a shared timer
  // thread.
  static Context withDeadline(const Context& parent, Clock::time_point deadline);
  static Context withTimeout(const Context& parent, Clock::duration timeout);

  // Cancels this context and all its children with `cause`. Only the first
  // cancellation counts.
  void cancel(Error cause) const;
  void cancel() const;

  [[nodiscard]] bool done() const;
  // The cause when done, otherwise nullopt.
  [[nodiscard]] std::optional<Error> err() const;
  // The nearest deadline of this context and its ancestors.
  [[nodiscard]] std::optional<Clock::time_point> deadline() const;

  // Blocks until done or until `timeout` passed; returns done().
  bool waitFor(Clock::duration timeout) const;
  // Blocks until done.
  void wait() const;

  // Runs `callback` once when the context is cancelled (at once, on this
  // thread, when it already is). The returned handle unregisters on
  // destruction; the callback never runs after the handle is gone.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    struct State;
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The error a context reports when its deadline passed.
Error deadlineExceeded();
// The error a context reports when it was cancelled without a cause.
Error contextCanceled();

}  // namespace veraro
