/*
 * Checks runVPNService against a fake service manager. The host registers under the expected name,
 * reports running before the serve function starts, and turns stop and shutdown controls into a
 * cancelled context plus a stop-pending report. It then reports the final state from serve's
 * result. Each case gives a serve body that sends controls through the fake and returns a status;
 * the test compares the reported records in order and whether the host's result succeeded. A
 * failure that wraps the context's cancellation counts as a clean stop, while any other failure is
 * reported as failed even after a stop. Refusals before serving must serve nothing and report
 * nothing.
 */
#include "service/host/service_manager.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_service_manager.hpp"

namespace veraro {
namespace {

using testing::FakeServiceManager;

// Records are compared whole with the fake's reports. The second-stop case expects kStopPending
// again with its sixth field raised from 1 to 2.
constexpr ScmStatus kRunning{0x10, 4, 5, 0, 0, 0, 0};
constexpr ScmStatus kStopPending{0x10, 3, 0, 0, 0, 1, 30000};
constexpr ScmStatus kStopped{0x10, 1, 0, 0, 0, 0, 0};
constexpr ScmStatus kFailed{0x10, 1, 0, 1066, 1, 0, 0};

// Serves until the service context ends, as the service does.
Status serveUntilStopped(const Context& ctx) {
  // Blocks until the context is cancelled and returns its error, so the result is the stop's
  // cancellation itself.
  ctx.wait();
  return fail(*ctx.err());
}

TEST(ServiceManagerHost, ReportsEveryMomentOfTheServiceLife) {
  struct Case {
    std::string name;
    std::function<Status(FakeServiceManager&, const Context&)> serve;
    std::vector<ScmStatus> reports;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"stop while serving",
       [](FakeServiceManager& scm, const Context& ctx) {
         // The stop is accepted with kNoError and cancels the context that serveUntilStopped waits
         // on.
         EXPECT_EQ(scm.control(kControlStop), kNoError);
         return serveUntilStopped(ctx);
       },
       {kRunning, kStopPending, kStopped},
       true},
      {"shutdown while serving",
       [](FakeServiceManager& scm, const Context& ctx) {
         EXPECT_EQ(scm.control(kControlShutdown), kNoError);
         return serveUntilStopped(ctx);
       },
       {kRunning, kStopPending, kStopped},
       true},
      {"stop during start-up: a step fails because of it",
       [](FakeServiceManager& scm, const Context& ctx) -> Status {
         (void)scm.control(kControlStop);
         // The step's error wraps the context's cancellation, which lets the host still report a
         // plain stop.
         return fail(Error(Code::NetworkRecovery, "recover").wrap(*ctx.err()));
       },
       {kRunning, kStopPending, kStopped},
       true},
      {"a real failure that meets a stop is still a failure",
       [](FakeServiceManager& scm, const Context&) -> Status {
         (void)scm.control(kControlStop);
         // This error is unrelated to the cancellation, so the final report is failed despite the
         // pending stop.
         return fail(Code::Driver, "adapter");
       },
       {kRunning, kStopPending, kFailed},
       false},
      {"a second stop moves the checkpoint on",
       [](FakeServiceManager& scm, const Context& ctx) {
         (void)scm.control(kControlStop);
         (void)scm.control(kControlStop);
         return serveUntilStopped(ctx);
       },
       {kRunning, kStopPending, ScmStatus{0x10, 3, 0, 0, 0, 2, 30000}, kStopped},
       true},
      {"serving ends by itself",
       [](FakeServiceManager&, const Context&) -> Status { return {}; },
       {kRunning, kStopped},
       true},
      {"serving fails",
       [](FakeServiceManager&, const Context&) -> Status { return fail(Code::Config, "x"); },
       {kRunning, kFailed},
       false},
      {"interrogate reports the record as it is",
       [](FakeServiceManager& scm, const Context&) -> Status {
         // Interrogate repeats the current record, here the running one, without changing the
         // state.
         EXPECT_EQ(scm.control(kControlInterrogate), kNoError);
         return fail(Code::Driver, "adapter");
       },
       {kRunning, kRunning, kFailed},
       false},
      {"controls that come after the final report change nothing",
       [](FakeServiceManager& scm, const Context&) -> Status {
         // after_service_main runs once the service body has returned, so these controls arrive
         // after the stopped report and add no report.
         scm.after_service_main = [&scm] {
           for (std::uint32_t control : {kControlStop, kControlShutdown, kControlInterrogate}) {
             EXPECT_EQ(scm.control(control), kNoError) << control;
           }
         };
         return {};
       },
       {kRunning, kStopped},
       true},
      {"other controls are not implemented and not reported",
       [](FakeServiceManager& scm, const Context& ctx) -> Status {
         // These other controls return not-implemented, add no report and leave the context
         // uncancelled.
         for (std::uint32_t control : {0U, 2U, 3U, 6U, 0x80U}) {
           EXPECT_EQ(scm.control(control), kErrorCallNotImplemented) << control;
         }
         EXPECT_FALSE(ctx.done());
         return {};
       },
       {kRunning, kStopped},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceManager scm;
    bool running_reported_first = false;
    const Status result = runVPNService(scm, [&](const Context& ctx) {
      // Running must be the only report made before the body starts.
      running_reported_first = scm.reports() == std::vector<ScmStatus>{kRunning};
      return c.serve(scm, ctx);
    });
    EXPECT_TRUE(running_reported_first);
    EXPECT_EQ(scm.reports(), c.reports);
    EXPECT_EQ(result.has_value(), c.succeeds);
    EXPECT_EQ(scm.dispatched_name, "VERARO");
    EXPECT_EQ(scm.registered_name, "VERARO");
  }
}

TEST(ServiceManagerHost, RefusesAndFailsBeforeServing) {
  struct Case {
    std::string name;
    std::function<void(FakeServiceManager&)> prepare;
    Code code;
  };
  const std::vector<Case> cases = {
      {"an administrator, not LocalSystem",
       [](FakeServiceManager& scm) { scm.sid = std::string("S-1-5-21-1-2-3-500"); }, Code::Denied},
      {"the token cannot be read",
       [](FakeServiceManager& scm) { scm.sid = std::unexpected(Error::fromWindows("token", 5)); },
       Code::Denied},
      {"not started by the service manager",
       [](FakeServiceManager& scm) {
         // The dispatcher failure stops everything before any report or serve call.
         scm.dispatcher_failure = Error::fromWindows("StartServiceCtrlDispatcherW", 1063);
       },
       Code::None},
      {"the handler cannot be registered",
       [](FakeServiceManager& scm) {
         scm.register_failure = Error::fromWindows("RegisterServiceCtrlHandlerExW", 1083);
       },
       Code::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceManager scm;
    c.prepare(scm);
    bool served = false;
    const Status result = runVPNService(scm, [&](const Context&) -> Status {
      served = true;
      return {};
    });
    ASSERT_FALSE(result);
    // The code is Denied for the two account checks and None for the two Windows call failures.
    EXPECT_EQ(result.error().firstCode(), c.code);
    EXPECT_FALSE(served);
    // Nothing reaches the manager when any of these checks fails.
    EXPECT_TRUE(scm.reports().empty());
  }
}

}  // namespace
}  // namespace veraro
