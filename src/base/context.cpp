#include "base/context.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace veraro {

namespace {

using Clock = Context::Clock;

// Waiting "forever" is expressed as a far but finite time point so that the
// arithmetic never overflows.
constexpr Clock::duration kLongWait = std::chrono::hours(24 * 365);

Clock::time_point addClamped(Clock::time_point base, Clock::duration span) {
  if (span > kLongWait) {
    span = kLongWait;
  }
  return base + span;
}

}  // namespace

Error deadlineExceeded() {
  return Error(Code::None, "context deadline exceeded");
}
Error contextCanceled() {
  return Error(Code::None, "context canceled");
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  enum class Cancellation { Never, Possible };
  explicit State(Cancellation cancellation) : cancellable(cancellation == Cancellation::Possible) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Settles the cause (first one wins), then propagates to the children and
  // runs the callbacks once, on the calling thread.
  void cancel(Error cause);
  // Records the deadline as the cause when it has passed. Needs `mu`.
  void settleExpiredLocked(Clock::time_point now);
  bool doneNow();

  const bool cancellable;
  std::shared_ptr<State> parent;  // keeps an ancestor's deadline alive
  std::optional<Clock::time_point> deadline;

  std::mutex mu;
  std::optional<std::uint64_t> timer_key;
  std::condition_variable changed;
  std::optional<Error> cause;
  bool fired = false;  // children and callbacks have been (or are being) handled
  std::vector<std::weak_ptr<State>> children;
  std::uint64_t next_callback_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running_callback = 0;
  std::thread::id running_thread;
};

struct Context::Registration::State {
  std::weak_ptr<Context::State> context;
  std::uint64_t id = 0;
};

namespace {

// One thread per process fires the deadlines of all contexts, so that their
// callbacks run promptly even when nobody waits. It starts with the first
// deadline and is joined at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  std::uint64_t schedule(Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    const std::uint64_t key = next_key_++;
    const bool earliest = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::pair{when, key}, std::move(state));
    index_.emplace(key, when);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { run(); });
    } else if (earliest) {
      wake_.notify_one();
    }
    return key;
  }

  void remove(std::uint64_t key) {
    std::weak_ptr<Context::State> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    auto found = index_.find(key);
    if (found == index_.end()) {
      return;
    }
    auto entry = queue_.find(std::pair{found->second, key});
    if (entry != queue_.end()) {
      dropped = std::move(entry->second);
      queue_.erase(entry);
    }
    index_.erase(found);
  }

  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

 private:
  DeadlineTimer() = default;
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be removed while this thread waits.
      const Clock::time_point due = first->first.first;
      if (due > Clock::now()) {
        wake_.wait_until(lock, due);
        continue;
      }
      std::weak_ptr<Context::State> target = std::move(first->second);
      index_.erase(first->first.second);
      queue_.erase(first);
      lock.unlock();
      // The last reference may go here, and the state's destructor calls
      // remove(); so the lock must not be held.
      if (auto state = target.lock()) {
        state->cancel(deadlineExceeded());
      }
      target.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t next_key_ = 1;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::weak_ptr<Context::State>> queue_;
  std::map<std::uint64_t, Clock::time_point> index_;
  std::thread thread_;
};

}  // namespace

Context::State::~State() {
  if (timer_key) {
    DeadlineTimer::instance().remove(*timer_key);
  }
}

void Context::State::settleExpiredLocked(Clock::time_point now) {
  if (!cause && deadline && now >= *deadline) {
    cause = deadlineExceeded();
    changed.notify_all();
  }
}

bool Context::State::doneNow() {
  std::lock_guard lock(mu);
  if (deadline) {
    settleExpiredLocked(Clock::now());
  }
  return cause.has_value();
}

void Context::State::cancel(Error new_cause) {
  if (!cancellable) {
    return;
  }
  std::vector<std::weak_ptr<State>> to_cancel;
  std::optional<std::uint64_t> timer;
  Error settled = new_cause;
  {
    std::lock_guard lock(mu);
    if (fired) {
      return;
    }
    fired = true;
    if (!cause) {
      cause = std::move(new_cause);
      changed.notify_all();
    }
    settled = *cause;
    to_cancel.swap(children);
    timer = timer_key;
  }
  if (timer) {
    DeadlineTimer::instance().remove(*timer);
  }
  for (const auto& weak_child : to_cancel) {
    if (auto child = weak_child.lock()) {
      child->cancel(settled);
    }
  }
  // Registrations made from now on run at once, so this loop ends.
  std::unique_lock lock(mu);
  while (!callbacks.empty()) {
    auto first = callbacks.begin();
    running_callback = first->first;
    running_thread = std::this_thread::get_id();
    std::function<void()> callback = std::move(first->second);
    callbacks.erase(first);
    lock.unlock();
    callback();
    callback = nullptr;  // captured state is released before the handle is told
    lock.lock();
    running_callback = 0;
    running_thread = {};
    changed.notify_all();
  }
}

Context Context::background() {
  static const std::shared_ptr<State> root = std::make_shared<State>(State::Cancellation::Never);
  return Context(root);
}

Context Context::withCancel(const Context& parent) {
  auto state = std::make_shared<State>(State::Cancellation::Possible);
  state->deadline = parent.state_->deadline;
  if (!parent.state_->cancellable) {
    return Context(state);
  }
  state->parent = parent.state_;
  std::optional<Error> inherited;
  {
    std::lock_guard lock(parent.state_->mu);
    if (parent.state_->fired) {
      inherited = parent.state_->cause;
    } else {
      auto& siblings = parent.state_->children;
      std::erase_if(siblings, [](const std::weak_ptr<State>& s) { return s.expired(); });
      siblings.push_back(state);
    }
  }
  if (inherited) {
    state->cancel(*inherited);
  }
  return Context(state);
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  Context child = withCancel(parent);
  const auto& inherited = child.state_->deadline;
  if (inherited && *inherited <= deadline) {
    return child;  // the parent ends first; its own deadline governs
  }
  {
    std::lock_guard lock(child.state_->mu);
    if (child.state_->fired) {
      return child;
    }
    child.state_->deadline = deadline;
  }
  const std::uint64_t key = DeadlineTimer::instance().schedule(deadline, child.state_);
  std::lock_guard lock(child.state_->mu);
  child.state_->timer_key = key;
  return child;
}

Context Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, addClamped(Clock::now(), timeout));
}

void Context::cancel(Error cause) const {
  state_->cancel(std::move(cause));
}

void Context::cancel() const {
  state_->cancel(contextCanceled());
}

bool Context::done() const {
  return state_->doneNow();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->deadline) {
    state_->settleExpiredLocked(Clock::now());
  }
  return state_->cause;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration timeout) const {
  if (!state_->cancellable) {
    std::this_thread::sleep_for(std::min(timeout, kLongWait));
    return false;
  }
  const auto until = addClamped(Clock::now(), timeout);
  std::unique_lock lock(state_->mu);
  while (!state_->cause) {
    const auto now = Clock::now();
    state_->settleExpiredLocked(now);
    if (state_->cause || now >= until) {
      break;
    }
    auto wake = until;
    if (state_->deadline && *state_->deadline < wake) {
      wake = *state_->deadline;
    }
    state_->changed.wait_until(lock, wake);
  }
  return state_->cause.has_value();
}

void Context::wait() const {
  while (!waitFor(kLongWait)) {
  }
}

Context::Registration Context::onCancel(std::function<void()> callback) const {
  Registration registration;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cause) {
      const std::uint64_t id = state_->next_callback_id++;
      state_->callbacks.emplace(id, std::move(callback));
      registration.state_ = std::make_shared<Registration::State>();
      registration.state_->context = state_;
      registration.state_->id = id;
      return registration;
    }
  }
  callback();
  return registration;
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) {
    return;
  }
  auto context = state_->context.lock();
  if (!context) {
    return;  // a context that is gone can no longer run anything
  }
  std::unique_lock lock(context->mu);
  if (context->callbacks.erase(state_->id) > 0) {
    return;
  }
  // The callback may be running on another thread right now; it must have
  // finished before the caller frees what it uses. From within the callback
  // itself there is nothing to wait for.
  if (context->running_thread == std::this_thread::get_id()) {
    return;
  }
  context->changed.wait(lock, [&] { return context->running_callback != state_->id; });
}

}  // namespace veraro
