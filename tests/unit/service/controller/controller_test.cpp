/*
 * Exercises ServiceController, which answers status, connect and disconnect requests and keeps at
 * most one session at a time. The fixture builds a controller over a FakeFactory whose
 * FakeSessions are steered by Gates. A test can therefore hold the factory, a session's run or its
 * disconnect, and release it at a chosen moment. Each test sends requests through handleIPC or
 * handle. It checks the replied state as it moves between connecting, connected, disconnecting,
 * blocked and idle, along with the calls and disposals the fakes counted.
 */
#include "service/controller/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "product/messages.hpp"
#include "support/eventually.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;

// Reply errors carry the product message for a code rather than the raw error text, so the tests
// compare against these strings.
const std::string kRecoveryText{message(Error(Code::NetworkRecovery))};
const std::string kAuthText{message(Error(Code::Auth))};
const std::string kDeniedText{message(Error(Code::Denied))};
const std::string kConfigText{message(Error(Code::Config))};

// Holds a fake until the test lets it pass: once per allowOne(), or for good
// after open().
class Gate {
 public:
  // Opening is never undone, and while the gate is open, passes do not spend permits.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Permits accumulate, so an allowOne() given before anyone waits is not lost; each pass spends
  // one.
  void allowOne() {
    {
      std::lock_guard lock(mu_);
      ++permits_;
    }
    changed_.notify_all();
  }
  // Waits until let through or until `ctx` ends; true when let through.
  bool pass(const Context& ctx) {
    // The callback takes the mutex before notifying, so a cancel that falls between the predicate
    // check and the wait still wakes the waiter.
    const Context::Registration woken = ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return open_ || permits_ > 0 || ctx.done(); });
    // If the context ended and no permit is left, this returns false; a permit present at the same
    // moment is still taken.
    return takeLocked();
  }
  // Waits until let through, whatever happens to any context.
  void pass() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return open_ || permits_ > 0; });
    takeLocked();
  }

 private:
  // Callers hold mu_; an open gate grants the pass without spending a permit.
  bool takeLocked() {
    if (open_) {
      return true;
    }
    if (permits_ > 0) {
      --permits_;
      return true;
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int permits_ = 0;
};

// A session whose every step the test steers.
class FakeSession : public ServiceSession, public ServiceViewSource {
 public:
  // By default run waits for its context to end and disconnect succeeds at once.
  struct Behaviour {
    // run: false = until its context ends; true = returns `runResult` at once.
    bool runReturnsAtOnce = false;
    Status runResult;
    // run ignores cancellation and waits for this gate instead.
    std::shared_ptr<Gate> runHeldBy;
    // disconnect waits for this gate (or its context) first.
    std::shared_ptr<Gate> disconnectHeldBy;
    // The number of disconnect calls that fail before one succeeds.
    int disconnectFailures = 0;
    bool offersView = true;
  };

  explicit FakeSession(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}

  // Calls cut short by the gate are counted too, so the count shows every attempt the controller
  // made.
  Status disconnect(const Context& ctx) override {
    ++disconnectCalls;
    if (behaviour_.disconnectHeldBy && !behaviour_.disconnectHeldBy->pass(ctx)) {
      return fail(Error(Code::NetworkRecovery, "fake disconnect cut short"));
    }
    // With disconnectFailures = 2, calls 1 and 2 fail with Denied and call 3 succeeds.
    if (disconnectCalls <= behaviour_.disconnectFailures) {
      return fail(Code::Denied, "fake disconnect failure");
    }
    return {};
  }

  // running stays true from entry until return; connectRunning() and the concurrency test poll it.
  Status run(const Context& ctx) override {
    running = true;
    if (behaviour_.runHeldBy) {
      // The argument-free pass ignores every context, so run outlives cancellation until the test
      // opens the gate.
      behaviour_.runHeldBy->pass();
    } else if (!behaviour_.runReturnsAtOnce) {
      ctx.wait();
      runSawCancel = true;
      running = false;
      // Returns the context's own error, so a cancel with a cause reaches the controller as that
      // cause.
      return fail(ctx.err().value_or(contextCanceled()));
    }
    running = false;
    return behaviour_.runResult;
  }

  // The controller passes these values through while the session exists: 3 attempts and protection
  // on.
  IPServiceStatus serviceStatus() const override {
    return {.State = ServiceState::Connected, .Failure = "", .Attempts = 3, .Protected = true};
  }

  ServiceView view() const override {
    ServiceView view;
    view.region = "fake-region";
    return view;
  }

  std::atomic<int> disconnectCalls = 0;
  std::atomic<bool> running = false;
  std::atomic<bool> runSawCancel = false;

 private:
  Behaviour behaviour_;
};

// A session without a view (like the retained network of an earlier run).
class ViewlessSession : public ServiceSession {
 public:
  Status disconnect(const Context&) override {
    ++disconnectCalls;
    return {};
  }
  Status run(const Context&) override { return {}; }
  // Idle with protection on and no view, which is why a retained session's reply has protection
  // but no view.
  IPServiceStatus serviceStatus() const override {
    return {.State = ServiceState::Idle, .Failure = "", .Attempts = 0, .Protected = true};
  }
  std::atomic<int> disconnectCalls = 0;
};

// Builds FakeSessions, or fails; counts calls and disposals.
struct FakeFactory {
  FakeSession::Behaviour behaviour;
  std::optional<Error> error;
  bool returnsSession = true;
  std::shared_ptr<Gate> heldBy;  // the factory waits for it (or its context)

  std::mutex mu;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<std::string> accounts;
  std::vector<std::string> passwords;
  std::atomic<int> disposals = 0;

  // The callable captures this, so the factory must outlive any controller built from it.
  ServiceSessionFactory get() {
    return [this](const Context& ctx, const std::string& account, const SecretString& password) {
      {
        std::lock_guard lock(mu);
        accounts.push_back(account);
        passwords.push_back(password.view());
      }
      // If the context ends before the gate lets the build through, the build carries an error and
      // no session, but still a dispose for the controller to call.
      if (heldBy && !heldBy->pass(ctx)) {
        ServiceSessionBuild cut;
        cut.dispose = [this] { ++disposals; };
        cut.error = Error(Code::Unavailable, "fake factory cut short");
        return cut;
      }
      ServiceSessionBuild built;
      // With returnsSession false and no error, the build holds neither a session nor an error,
      // which the controller reports as Config.
      if (returnsSession) {
        auto session = std::make_shared<FakeSession>(behaviour);
        std::lock_guard lock(mu);
        sessions.push_back(session);
        built.session = session;
      }
      // Every build carries a dispose, whatever else it holds; the tests expect exactly one
      // disposal per build.
      built.dispose = [this] { ++disposals; };
      built.error = error;
      return built;
    };
  }
  std::shared_ptr<FakeSession> last() {
    std::lock_guard lock(mu);
    return sessions.empty() ? nullptr : sessions.back();
  }
  std::size_t calls() {
    std::lock_guard lock(mu);
    return accounts.size();
  }
};

// An omitted account and password stay empty, as status and disconnect require.
ServiceRequest request(std::string_view operation, std::string account = {},
                       std::string password = {}) {
  return ServiceRequest{.operation = std::string(operation),
                        .account = std::move(account),
                        .password = std::move(password)};
}
const ServiceRequest kStatus = request("status");
const ServiceRequest kDisconnect = request("disconnect");
const ServiceRequest kConnect = request("connect", "alice", "secret-pw");

using testing::eventually;

class Controller : public ::testing::Test {
 protected:
  // Cancelling this context stands for the host stopping the service.
  Context service = Context::withCancel(Context::background());
  // The per-request context, which no test cancels.
  Context exchange = Context::background();
  std::unique_ptr<FakeFactory> factory = std::make_unique<FakeFactory>();
  std::unique_ptr<ServiceController> controller;

  // Builds the controller over the current factory; a test that replaces factory must call start
  // again.
  void start(ServiceControllerTimings timings = {}) {
    auto made = ServiceController::create(service, factory->get(), timings);
    ASSERT_TRUE(made) << made.error().text();
    controller = std::move(*made);
  }
  ServiceReply ipc(const ServiceRequest& r) { return controller->handleIPC(exchange, r); }
  std::string stateNow() { return ipc(kStatus).state; }
  bool reaches(std::string_view state, std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return stateNow() == state; }, limit);
  }
  // Connects and waits until the fake session runs.
  void connectRunning() {
    ASSERT_EQ(ipc(kConnect).state, "connecting");
    // Waiting for running ensures run has begun, so a later cancel reaches a live run rather than
    // a pending build.
    ASSERT_TRUE(eventually([&] {
      auto s = factory->last();
      return s && s->running;
    }));
  }
};

enum class Protection { Off, On };

// A reply with the given fields and everything else empty.
ServiceReply replyOf(std::string_view state, std::string error = {}, std::string account = {},
                     std::optional<ServiceView> view = {},
                     Protection protection = Protection::Off) {
  ServiceReply out;
  out.state = std::string(state);
  out.error = std::move(error);
  out.account = std::move(account);
  out.view = std::move(view);
  out.is_protected = protection == Protection::On;
  return out;
}
// Tests compare whole replies, so any stray field such as an account or a view fails the check.
ServiceReply plain(std::string_view state, std::string error = {}) {
  return replyOf(state, std::move(error));
}

// Requests that the state does not allow get an error reply and change nothing, whether they come
// through handle or handleIPC.
TEST_F(Controller, IdleRepliesAndRefusedRequestsChangeNothing) {
  start();
  EXPECT_EQ(ipc(kStatus), plain("idle"));
  EXPECT_EQ(ipc(kDisconnect), plain("idle"));  // no session: the plain reply

  struct Case {
    ServiceRequest request;
    std::string text;
  };
  ServiceRequest wrongVersion = kStatus;
  wrongVersion.version = 2;
  // Status or disconnect with credentials, and unknown operations, give Denied; a connect with a
  // padded account, an empty password or a 129-character account gives Auth; version 2 gives
  // Config.
  const std::vector<Case> refused = {
      {request("status", "alice"), kDeniedText},
      {request("disconnect", "", "pw"), kDeniedText},
      {request("restart"), kDeniedText},
      {request("connect", " alice", "pw"), kAuthText},
      {request("connect", "alice", ""), kAuthText},
      {request("connect", std::string(129, 'a'), "pw"), kAuthText},
      {wrongVersion, kConfigText},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.request.operation + "/" + c.request.account);
    EXPECT_EQ(ipc(c.request), plain("error", c.text));
    EXPECT_EQ(controller->handle(exchange, c.request), plain("error", c.text));
  }
  EXPECT_EQ(factory->calls(), 0U);
  EXPECT_EQ(ipc(kStatus), plain("idle"));
}

TEST_F(Controller, MissingFactoryIsInvalidConfiguration) {
  auto made = ServiceController::create(service, nullptr);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(Code::Config));
}

TEST_F(Controller, ConnectRunDisconnectLifecycle) {
  auto disconnectGate = std::make_shared<Gate>();
  // The disconnect is held so that the disconnecting state can be observed.
  factory->behaviour.disconnectHeldBy = disconnectGate;
  start();

  EXPECT_EQ(ipc(kConnect), plain("connecting"));  // nothing else filled in
  ASSERT_TRUE(reaches("connected"));
  auto session = factory->last();
  EXPECT_EQ(factory->accounts, std::vector<std::string>{"alice"});
  EXPECT_EQ(factory->passwords, std::vector<std::string>{"secret-pw"});

  // Running: the session's own state, attempts and protection; owner details.
  ServiceReply running = ipc(kStatus);
  EXPECT_EQ(running.attempts, 3U);
  EXPECT_TRUE(running.is_protected);
  EXPECT_EQ(running.account, "alice");
  ASSERT_TRUE(running.view);
  EXPECT_EQ(running.view->region, "fake-region");

  // Any connect while a session exists is busy.
  EXPECT_EQ(ipc(kConnect), plain("busy", kRecoveryText));
  EXPECT_EQ(factory->calls(), 1U);

  // The disconnect is answered at once and carried out in the background.
  EXPECT_EQ(ipc(kDisconnect).state, "disconnecting");
  // The test expects run to have seen its cancellation by the time disconnect is called.
  ASSERT_TRUE(eventually([&] { return session->disconnectCalls == 1; }));
  EXPECT_TRUE(session->runSawCancel);
  // While disconnecting, every request is answered with that state and no error, and none of them
  // builds or disconnects anything.
  for (const auto& r : {kStatus, kConnect, kDisconnect}) {
    const ServiceReply during = ipc(r);
    EXPECT_EQ(during.state, "disconnecting") << r.operation;
    EXPECT_EQ(during.error, "");
  }
  EXPECT_EQ(factory->calls(), 1U);
  EXPECT_EQ(session->disconnectCalls, 1);  // the second disconnect did not run

  disconnectGate->open();
  ASSERT_TRUE(reaches("idle"));
  EXPECT_EQ(ipc(kStatus), plain("idle"));
  // The build is disposed exactly once, after the disconnect succeeds.
  EXPECT_EQ(factory->disposals, 1);

  // A new session can be started after a successful disconnect.
  EXPECT_EQ(ipc(kConnect).state, "connecting");
  EXPECT_TRUE(reaches("connected"));
  EXPECT_EQ(factory->calls(), 2U);
}

// A failed build, or a run that returns, leaves the controller blocked and refusing connects until
// a disconnect.
TEST_F(Controller, FailedSessionsBlockUntilDisconnected) {
  struct Case {
    std::string name;
    std::function<void(FakeFactory&)> setup;
    std::string error;  // of the "blocked" reply
    bool sessionKept;
  };
  const std::vector<Case> cases = {
      {"factory error",
       [](FakeFactory& f) {
         f.error = Error(Code::Auth, "sign-in refused");
         f.returnsSession = false;
       },
       kAuthText, false},
      {"factory error with a half-built session",
       [](FakeFactory& f) { f.error = Error(Code::Denied, "no quota"); }, kDeniedText, true},
      {"factory with neither", [](FakeFactory& f) { f.returnsSession = false; }, kConfigText,
       false},
      {"run fails",
       [](FakeFactory& f) {
         f.behaviour.runReturnsAtOnce = true;
         f.behaviour.runResult = fail(Code::Unavailable, "gateway gone");
       },
       std::string(message(Error(Code::Unavailable))), true},
      {"run returns without error", [](FakeFactory& f) { f.behaviour.runReturnsAtOnce = true; }, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous iteration reset its controller, whose callable points at the factory being
    // replaced here.
    factory = std::make_unique<FakeFactory>();
    c.setup(*factory);
    start();
    ASSERT_EQ(ipc(kConnect).state, "connecting");
    ASSERT_TRUE(reaches("blocked"));
    ServiceReply blocked = ipc(kStatus);
    EXPECT_EQ(blocked.error, c.error);
    EXPECT_EQ(blocked.account, "alice");
    EXPECT_EQ(blocked.is_protected, c.sessionKept);  // from the kept session's status
    EXPECT_EQ(ipc(kConnect), plain("busy", kRecoveryText));

    // Disconnecting a blocked controller disposes the build and, if a session was kept, calls its
    // disconnect once.
    ipc(kDisconnect);
    ASSERT_TRUE(reaches("idle"));
    EXPECT_EQ(ipc(kStatus), plain("idle"));
    EXPECT_EQ(factory->disposals, 1);
    if (auto session = factory->last()) {
      EXPECT_EQ(session->disconnectCalls, 1);
    }
    controller.reset();
  }
}

TEST_F(Controller, FailingDisconnectStaysBlockedAndCanBeRepeated) {
  auto disconnectGate = std::make_shared<Gate>();
  factory->behaviour.disconnectHeldBy = disconnectGate;
  // Two failing attempts come before a success; each attempt waits for one permit, so the test
  // paces them.
  factory->behaviour.disconnectFailures = 2;
  start();
  connectRunning();
  auto session = factory->last();

  // In the background: the failure is reported as blocked.
  EXPECT_EQ(ipc(kDisconnect).state, "disconnecting");
  disconnectGate->allowOne();
  ASSERT_TRUE(eventually([&] { return ipc(kStatus).state != "disconnecting"; }));
  EXPECT_EQ(ipc(kStatus).state, "blocked");
  EXPECT_EQ(ipc(kStatus).error, kRecoveryText);
  EXPECT_EQ(ipc(kConnect), plain("busy", kRecoveryText));

  // In the foreground: the answer reports the failure, the state stays.
  disconnectGate->allowOne();
  // handle runs the disconnect in the foreground, so its reply carries the failure's own message,
  // while status keeps the recovery message.
  ServiceReply foreground = controller->handle(exchange, kDisconnect);
  EXPECT_EQ(foreground.state, "blocked");
  EXPECT_EQ(foreground.error, kDeniedText);
  EXPECT_EQ(ipc(kStatus).error, kRecoveryText);
  // Nothing is disposed while disconnect keeps failing.
  EXPECT_EQ(factory->disposals, 0);

  // The third attempt succeeds.
  EXPECT_EQ(ipc(kDisconnect).state, "disconnecting");
  disconnectGate->allowOne();
  ASSERT_TRUE(reaches("idle"));
  EXPECT_EQ(session->disconnectCalls, 3);
  EXPECT_EQ(factory->disposals, 1);
}

TEST_F(Controller, BackgroundDisconnectRunsOutOfTime) {
  // The session ignores cancellation, so its task never ends in time.
  auto runGate = std::make_shared<Gate>();
  factory->behaviour.runHeldBy = runGate;
  // The background disconnect gets 100 ms to stop run, and a run held by the gate outlasts that.
  start({.backgroundDisconnect = 100ms});
  connectRunning();

  ipc(kDisconnect);
  ASSERT_TRUE(eventually([&] { return ipc(kStatus).state != "disconnecting"; }));
  // Still running underneath, but marked blocked for recovery.
  EXPECT_EQ(ipc(kStatus),
            replyOf("blocked", kRecoveryText, "alice", factory->last()->view(), Protection::On));
  // disconnect is never called, because run never returned.
  EXPECT_EQ(factory->last()->disconnectCalls, 0);

  // Once run can return, a second disconnect completes and reaches idle.
  runGate->open();
  ipc(kDisconnect);
  EXPECT_TRUE(reaches("idle"));
}

TEST_F(Controller, SlowFactoryAndConnectDuringStop) {
  // The factory waits at its gate, so the state stays connecting while the account is already
  // known.
  factory->heldBy = std::make_shared<Gate>();
  start();
  EXPECT_EQ(ipc(kConnect).state, "connecting");
  EXPECT_EQ(ipc(kStatus).state, "connecting");
  EXPECT_EQ(ipc(kStatus).account, "alice");

  // Disconnecting while the session is still being built cancels the build.
  ipc(kDisconnect);
  ASSERT_TRUE(reaches("idle"));
  EXPECT_EQ(factory->disposals, 1);

  // A stopping service refuses new sessions.
  service.cancel();
  // After the service context ends, connect is refused as busy and the factory is not called
  // again.
  EXPECT_EQ(ipc(kConnect), plain("busy", kRecoveryText));
  EXPECT_EQ(factory->calls(), 1U);
}

TEST_F(Controller, waitStoppedLeavesTheProtectionAndDisposes) {
  start();
  connectRunning();
  auto session = factory->last();

  // Stopping cancels run without calling disconnect, so protection stays up and the state is
  // blocked; the build is still disposed.
  service.cancel();  // the host cancels first
  ASSERT_TRUE(controller->waitStopped(Context::background()));
  EXPECT_TRUE(session->runSawCancel);
  EXPECT_EQ(session->disconnectCalls, 0);
  EXPECT_EQ(factory->disposals, 1);
  EXPECT_EQ(ipc(kStatus).state, "blocked");
  EXPECT_EQ(ipc(kConnect), plain("busy", kRecoveryText));
}

TEST_F(Controller, waitStoppedWaitsForABackgroundDisconnect) {
  auto disconnectGate = std::make_shared<Gate>();
  factory->behaviour.disconnectHeldBy = disconnectGate;
  start();
  connectRunning();
  EXPECT_EQ(ipc(kDisconnect).state, "disconnecting");
  service.cancel();

  // A context that ends gives up the wait.
  const Context shortWait = Context::withTimeout(Context::background(), 50ms);
  EXPECT_FALSE(controller->waitStopped(shortWait));

  std::atomic<bool> stopped = false;
  // A wait with no deadline returns only after the gate opens and the disconnect finishes.
  std::jthread stopper([&] {
    EXPECT_TRUE(controller->waitStopped(Context::background()));
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);  // real time: the stopper waits on the disconnect, not a clock
  EXPECT_FALSE(stopped);
  disconnectGate->open();
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(ipc(kStatus), plain("idle"));
  EXPECT_EQ(factory->disposals, 1);
}

TEST_F(Controller, RetainedRecoveryStartsBlocked) {
  start();
  // retainRecovery refuses a null session, and a second session while one is retained, both with
  // Config.
  EXPECT_TRUE(controller->retainRecovery(nullptr).error().is(Code::Config));
  auto retained = std::make_shared<ViewlessSession>();
  ASSERT_TRUE(controller->retainRecovery(retained));
  EXPECT_TRUE(
      controller->retainRecovery(std::make_shared<ViewlessSession>()).error().is(Code::Config));

  // No view and no account.
  EXPECT_EQ(ipc(kStatus), replyOf("blocked", kRecoveryText, "", std::nullopt, Protection::On));
  EXPECT_EQ(ipc(kConnect), plain("busy", kRecoveryText));
  EXPECT_EQ(factory->calls(), 0U);

  // Disconnecting calls the retained session's disconnect once and returns to idle.
  ipc(kDisconnect);
  ASSERT_TRUE(reaches("idle"));
  EXPECT_EQ(retained->disconnectCalls, 1);
}

TEST_F(Controller, ConcurrentRequestsKeepOneSession) {
  start();
  std::atomic<bool> stop = false;
  std::vector<std::jthread> clients;
  const std::vector<ServiceRequest> mix = {kConnect, kStatus, kDisconnect, kStatus};
  // Each of the four clients starts at a different point of the mix, so connects, disconnects and
  // status requests interleave; no reply may be an error.
  for (std::size_t i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      std::size_t n = i;
      while (!stop) {
        const ServiceReply r = ipc(mix[n++ % mix.size()]);
        EXPECT_NE(r.state, "error");
      }
    });
  }
  std::this_thread::sleep_for(300ms);  // real time: how long the clients race each other
  stop = true;
  clients.clear();

  // At most one session ran at a time: every session but the last was
  // disconnected exactly once before the next was built.
  ASSERT_TRUE(eventually([&] { return ipc(kStatus).state != "disconnecting"; }));
  // Ending idle means every built session has been disconnected before the counts are read.
  if (stateNow() != "idle") {
    ipc(kDisconnect);
    ASSERT_TRUE(reaches("idle"));
  }
  // The factory's lock is held while walking sessions, the same lock under which the factory
  // appends them.
  std::lock_guard lock(factory->mu);
  for (const auto& s : factory->sessions) {
    EXPECT_EQ(s->disconnectCalls, 1);
    EXPECT_FALSE(s->running);
  }
  // One disposal per built session.
  EXPECT_EQ(factory->disposals, static_cast<int>(factory->sessions.size()));
}

}  // namespace
}  // namespace veraro
