/*
 * Answers control requests for at most one session. handleIPC turns a disconnect of an existing
 * session into background work; handle serializes connect and disconnect under command_. connect
 * records the new session state under mu_ and starts runSession on sessionTask_. runSession builds
 * the session through the factory, runs it, and closes the done_ signal when it ends. disconnect
 * cancels the session, waits for that signal, and asks the session to release the network before
 * it clears the state. reply takes a snapshot under mu_ and queries the session outside the lock.
 */
#include "service/controller/controller.hpp"

#include <utility>

#include "product/messages.hpp"

namespace veraro {

namespace {

std::string wireState(ServiceState state) {
  return std::string(serviceStateWord(state));
}

// A request refused before any work: nothing but the refusal's user text.
ServiceReply refusedReply(const Error& refusal) {
  ServiceReply out;
  out.version = 1;
  out.state = wireState(ServiceState::Error);
  out.error = std::string(message(refusal));
  return out;
}

// Uses the context's own error, or a generic cancellation when it has none.
Error contextError(const Context& ctx) {
  return ctx.err().value_or(contextCanceled());
}

}  // namespace

// The notify comes after the lock is released; waiters recheck closed_ under the lock, so no
// wakeup is lost. A second close changes nothing.
void OneShotSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool OneShotSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool OneShotSignal::wait(const Context& ctx) const {
  // Declared before the lock so that it is unregistered after the lock is
  // released: the callback itself takes the lock.
  const Context::Registration woken = ctx.onCancel([this] {
    // Taking the lock before notifying ensures the cancel cannot fall between a waiter's predicate
    // check and its sleep.
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || ctx.done(); });
  return closed_;
}

Result<std::unique_ptr<ServiceController>> ServiceController::create(
    Context ctx, ServiceSessionFactory factory, ServiceControllerTimings timings) {
  if (!factory) {
    return fail(Code::Config, "service controller without a session factory");
  }
  return std::unique_ptr<ServiceController>(
      new ServiceController(std::move(ctx), std::move(factory), timings));
}

ServiceController::ServiceController(Context ctx, ServiceSessionFactory factory,
                                     ServiceControllerTimings timings)
    : ctx_(std::move(ctx)),
      factory_(std::move(factory)),
      timings_(timings),
      lifetime_(Context::withCancel(Context::background())) {}

ServiceController::~ServiceController() {
  // cancel_ is copied under mu_ and called outside it, because mu_ is never held while calling
  // out. Cancelling lifetime_ cuts a background disconnect short, and the joins wait for both
  // tasks to return.
  std::function<void()> cancelSession;
  {
    std::lock_guard lock(mu_);
    cancelSession = cancel_;
  }
  if (cancelSession) {
    cancelSession();
  }
  lifetime_.cancel();
  std::lock_guard tasks(tasksMu_);
  if (disconnectTask_.joinable()) {
    disconnectTask_.join();
  }
  if (sessionTask_.joinable()) {
    sessionTask_.join();
  }
}

ServiceState ServiceController::phaseState(Phase phase) {
  switch (phase) {
    case Phase::Idle:
      return ServiceState::Idle;
    case Phase::Connecting:
    case Phase::Running:  // the session's own report takes its place
      return ServiceState::Connecting;
    case Phase::Blocked:
      return ServiceState::Blocked;
  }
  // Reached only for a value outside the enumerators; it reports Blocked.
  return ServiceState::Blocked;
}

// is_protected comes from the session in every phase, so a failed but still-held session reports
// its protection. A background disconnect overrides the state and clears the error.
ServiceReply ServiceController::reply() const {
  std::shared_ptr<ServiceSession> current;
  Phase phase = Phase::Idle;
  std::optional<Error> failure;
  std::string account;
  bool disconnecting = false;
  {
    std::lock_guard lock(mu_);
    current = session_;
    phase = phase_;
    failure = failure_;
    account = account_;
    disconnecting = disconnectWork_ != nullptr;
  }
  ServiceReply out;
  out.version = 1;
  out.state = wireState(phaseState(phase));
  out.error = std::string(message(failure));
  out.account = account;
  out.attempts = 0;
  out.is_protected = false;
  if (current) {
    if (const auto* source = dynamic_cast<const ServiceViewSource*>(current.get())) {
      out.view = source->view();
    }
    const IPServiceStatus status = current->serviceStatus();
    out.is_protected = status.Protected;
    if (phase == Phase::Running) {
      out.state = wireState(status.State);
      out.error = status.Failure;
      out.attempts = status.Attempts;
    }
  }
  if (disconnecting) {
    out.state = wireState(ServiceState::Disconnecting);
    out.error.clear();
  }
  return out;
}

ServiceReply ServiceController::handleIPC(const Context& ctx, const ServiceRequest& request) {
  if (auto valid = request.validate(); !valid) {
    return refusedReply(valid.error());
  }
  bool startWork = false;
  bool disconnecting = false;
  {
    std::lock_guard lock(mu_);
    // Background work starts only when a session exists and no background disconnect is running.
    // While one runs, every request gets the current reply, a connect included.
    if (!disconnectWork_ && request.operation == kOperationDisconnect && done_) {
      disconnectWork_ = std::make_shared<OneShotSignal>();
      startWork = true;
    }
    disconnecting = disconnectWork_ != nullptr;
  }
  if (startWork) {
    startBackgroundDisconnect(request);
    return reply();
  }
  if (disconnecting) {
    // Neither a connect nor another disconnect runs beside the background
    // disconnect; the caller sees its progress.
    return reply();
  }
  return handle(ctx, request);
}

void ServiceController::startBackgroundDisconnect(const ServiceRequest& request) {
  std::lock_guard tasks(tasksMu_);
  if (disconnectTask_.joinable()) {
    disconnectTask_.join();  // the previous one has signalled its end already
  }
  disconnectTask_ = std::jthread([this, request] {
    // Not under the service context: a stop must not cut a disconnect short.
    const Context work = Context::withTimeout(lifetime_, timings_.backgroundDisconnect);
    const ServiceReply result = handle(work, request);
    std::shared_ptr<OneShotSignal> finished;
    {
      std::lock_guard lock(mu_);
      // A disconnect that failed leaves the controller Blocked with a recovery error.
      if (parseServiceState(result.state) == ServiceState::Blocked) {
        phase_ = Phase::Blocked;
        failure_ = Error(Code::NetworkRecovery, "disconnect did not complete");
      }
      // disconnectWork_ is cleared in the same step that decides the phase, so reply stops showing
      // "disconnecting" just as waiters are woken.
      finished = std::move(disconnectWork_);
    }
    if (finished) {
      finished->close();
    }
    work.cancel();  // releases its deadline at once
  });
}

ServiceReply ServiceController::handle(const Context& ctx, const ServiceRequest& request) {
  if (auto valid = request.validate(); !valid) {
    return refusedReply(valid.error());
  }
  // A status request returns without taking command_, so it answers even while a disconnect waits.
  if (request.operation == kOperationStatus) {
    return reply();  // never waits for `command_`
  }
  std::lock_guard command(command_);
  if (request.operation == kOperationDisconnect) {
    const Status result = disconnect(ctx);
    ServiceReply out = reply();
    if (!result) {
      // The controller keeps its own state; this answer reports the failure.
      out.state = wireState(ServiceState::Blocked);
      out.error = std::string(message(result.error()));
    }
    return out;
  }
  return connect(request);
}

ServiceReply ServiceController::connect(const ServiceRequest& request) {
  std::optional<Context> sessionCtx;
  auto sessionDone = std::make_shared<OneShotSignal>();
  {
    std::lock_guard lock(mu_);
    // A session that still exists, even a failed one, or an ended service context refuses the
    // connect as Busy.
    if (done_ || ctx_.done()) {
      ServiceReply busy;
      busy.version = 1;
      busy.state = wireState(ServiceState::Busy);
      busy.error = std::string(message(Error(Code::NetworkRecovery)));
      return busy;
    }
    sessionCtx = Context::withCancel(ctx_);
    cancel_ = [cancelable = *sessionCtx] { cancelable.cancel(); };
    // The state is set before the task starts, so a reply right after this shows Connecting. The
    // task join below takes tasksMu_ under command_, which the lock order allows.
    done_ = sessionDone;
    phase_ = Phase::Connecting;
    failure_.reset();
    account_ = request.account;
  }
  {
    std::lock_guard tasks(tasksMu_);
    if (sessionTask_.joinable()) {
      sessionTask_.join();  // the previous session's task has ended
    }
    sessionTask_ = std::jthread([this, runCtx = *sessionCtx, sessionAccount = request.account,
                                 password = SecretString(request.password), sessionDone]() mutable {
      runSession(runCtx, sessionAccount, std::move(password), sessionDone);
    });
  }
  ServiceReply out;
  out.version = 1;
  out.state = wireState(ServiceState::Connecting);
  return out;
}

void ServiceController::runSession(const Context& sessionCtx, const std::string& sessionAccount,
                                   SecretString password,
                                   const std::shared_ptr<OneShotSignal>& sessionDone) {
  ServiceSessionBuild built = factory_(sessionCtx, sessionAccount, password);
  // The password is wiped as soon as the factory has used it.
  password.wipe();
  std::shared_ptr<ServiceSession> running;
  {
    std::lock_guard lock(mu_);
    // Kept even on failure: a half-built session may hold the network.
    session_ = built.session;
    dispose_ = std::move(built.dispose);
    if (built.error) {
      phase_ = Phase::Blocked;
      failure_ = std::move(built.error);
    } else if (!built.session) {
      phase_ = Phase::Blocked;
      failure_ = Error(Code::Config, "the session factory returned no session");
    } else {
      phase_ = Phase::Running;
      running = built.session;
    }
  }
  if (running) {
    const Status result = running->run(sessionCtx);
    std::lock_guard lock(mu_);
    // After run returns, the phase is Blocked even on success. Only disconnect returns it to Idle.
    phase_ = Phase::Blocked;
    failure_.reset();
    if (!result) {
      failure_ = result.error();
    }
  }
  // The signal is closed last, after the final phase is set, so a waiter that wakes reads the
  // final state.
  sessionDone->close();
}

// With no session this succeeds at once. If the session's task does not end in time, this fails
// with NetworkRecovery wrapping the context error and leaves the state untouched. A retained
// recovery session has a no-op cancel_ and a closed signal, so it goes straight to the session's
// disconnect.
Status ServiceController::disconnect(const Context& ctx) {
  std::function<void()> cancelSession;
  std::shared_ptr<OneShotSignal> sessionDone;
  {
    std::lock_guard lock(mu_);
    cancelSession = cancel_;
    sessionDone = done_;
  }
  if (!sessionDone) {
    return {};
  }
  if (cancelSession) {
    cancelSession();
  }
  if (!sessionDone->wait(ctx)) {
    return fail(
        Error(Code::NetworkRecovery, "the session did not end in time").wrap(contextError(ctx)));
  }
  std::shared_ptr<ServiceSession> current;
  std::function<void()> release;
  {
    std::lock_guard lock(mu_);
    current = session_;
    release = dispose_;
  }
  if (current) {
    if (auto result = current->disconnect(ctx); !result) {
      return result;  // the session stays; the disconnect can be repeated
    }
  }
  if (release) {
    release();
  }
  std::lock_guard lock(mu_);
  session_.reset();
  dispose_ = nullptr;
  cancel_ = nullptr;
  done_.reset();
  failure_.reset();
  account_.clear();
  phase_ = Phase::Idle;
  return {};
}

Status ServiceController::waitStopped(const Context& ctx) {
  std::shared_ptr<OneShotSignal> work;
  {
    std::lock_guard lock(mu_);
    work = disconnectWork_;
  }
  if (work && !work->wait(ctx)) {
    return fail(contextError(ctx));
  }
  {
    std::lock_guard tasks(tasksMu_);
    if (disconnectTask_.joinable()) {
      disconnectTask_.join();
    }
  }
  // Holding command_ keeps a connect or disconnect from starting while the session's end is
  // awaited.
  std::lock_guard command(command_);
  std::shared_ptr<OneShotSignal> sessionDone;
  {
    std::lock_guard lock(mu_);
    sessionDone = done_;
  }
  if (sessionDone) {
    if (!sessionDone->wait(ctx)) {
      return fail(contextError(ctx));
    }
    std::function<void()> release;
    {
      std::lock_guard lock(mu_);
      // The exchange makes dispose run at most once. session_ and done_ stay, so the controller
      // remains Blocked and the protection holds.
      release = std::exchange(dispose_, nullptr);
    }
    if (release) {
      release();
    }
  }
  std::lock_guard tasks(tasksMu_);
  if (sessionTask_.joinable()) {
    sessionTask_.join();
  }
  return {};
}

// The signal is closed at once, so a later disconnect does not wait, and cancel_ does nothing.
Status ServiceController::retainRecovery(std::shared_ptr<ServiceSession> retained) {
  std::lock_guard command(command_);
  std::lock_guard lock(mu_);
  if (!retained) {
    return fail(Code::Config, "no network to retain");
  }
  if (done_) {
    return fail(Code::Config, "a session exists already");
  }
  session_ = std::move(retained);
  done_ = std::make_shared<OneShotSignal>();
  done_->close();  // the retained network never runs
  cancel_ = [] {};
  phase_ = Phase::Blocked;
  failure_ = Error(Code::NetworkRecovery, "a network change of an earlier run is pending");
  return {};
}

}  // namespace veraro
