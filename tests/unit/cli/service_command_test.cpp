/*
 * Runs runServiceCommand against a scripted fake service and checks the exit code, the printed
 * reply line, the requests sent and their timing. status sends one request and succeeds on any
 * reply. disconnect sends disconnect and then polls with status, spaced at least pollInterval
 * apart, until the state leaves disconnecting or the disconnect deadline passes. A missing reply
 * prints the unavailable message on err with exit 1.
 */
#include "cli/service_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "product/messages.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The unavailable message plus a newline is what err must hold whenever no usable reply arrives.
const std::string kUnreachable = std::string(message(Error(Code::Unavailable))) + "\n";

Result<ServiceReply> answer(std::string_view state, std::string error = {}) {
  ServiceReply reply;
  reply.state = std::string(state);
  reply.error = std::move(error);
  return reply;
}
Result<ServiceReply> callFails() {
  return fail(Code::Unavailable, "fake: no reply");
}

// Answers calls from a script; once it is used up, repeats its last entry.
struct ScriptedService {
  std::deque<Result<ServiceReply>> script;
  std::vector<ServiceRequest> requests;
  std::vector<Clock::time_point> times;
  std::vector<Clock::duration> deadlinesLeft;

  // Each call records the request, when it came and how much of the context deadline is left. With
  // no deadline, the remainder is measured from time_point::max, far above any bound checked.
  ServiceCall call() {
    return [this](const Context& ctx, const ServiceRequest& request) {
      requests.push_back(request);
      times.push_back(Clock::now());
      deadlinesLeft.push_back(ctx.deadline().value_or(Clock::time_point::max()) - Clock::now());
      // The script must hold at least one entry. The last entry is never popped, so further polls
      // keep receiving it.
      Result<ServiceReply> next = script.front();
      if (script.size() > 1) {
        script.pop_front();
      }
      return next;
    };
  }
};

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

Outcome run(std::string_view operation, ScriptedService& service,
            const ServiceCommandTimings& timings) {
  std::ostringstream out;
  std::ostringstream err;
  Outcome result;
  result.code = runServiceCommand(operation, out, err, service.call(), timings);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// Short deadlines and a 20 ms interval keep the polling cases quick.
const ServiceCommandTimings kFast{
    .statusDeadline = 2s, .disconnectDeadline = 2s, .pollInterval = 20ms};

TEST(ServiceCommand, RepliesExitCodesAndPolling) {
  struct Case {
    std::string name;
    std::string operation;
    std::vector<Result<ServiceReply>> script;
    int code;
    std::string out;  // empty: nothing printed
    std::string err;
    std::vector<std::string> operations;  // the requests sent, in order
  };
  // In these cases, the printed line carries version 1, attempts 0 and protected false, and an
  // error member only when the error is non-empty.
  const std::string idleLine = R"({"version":1,"state":"idle","attempts":0,"protected":false})"
                               "\n";
  const std::string blockedLine =
      R"({"version":1,"state":"blocked","error":"net","attempts":0,"protected":false})"
      "\n";
  // A disconnect that ends in error or blocked exits 1 but still prints the final reply. A status
  // that reports blocked exits 0, because only a missing reply fails status.
  const std::vector<Case> cases = {
      {"status idle", "status", {answer("idle")}, 0, idleLine, "", {"status"}},
      {"status blocked is still a success",
       "status",
       {answer("blocked", "net")},
       0,
       blockedLine,
       "",
       {"status"}},
      {"status without a reply", "status", {callFails()}, 1, "", kUnreachable, {"status"}},
      {"disconnect idle at once", "disconnect", {answer("idle")}, 0, idleLine, "", {"disconnect"}},
      {"disconnect polled until idle",
       "disconnect",
       {answer("disconnecting"), answer("disconnecting"), answer("idle")},
       0,
       idleLine,
       "",
       {"disconnect", "status", "status"}},
      {"disconnect ending in error",
       "disconnect",
       {answer("disconnecting"), answer("error", "refused")},
       1,
       R"({"version":1,"state":"error","error":"refused","attempts":0,"protected":false})"
       "\n",
       "",
       {"disconnect", "status"}},
      {"disconnect ending blocked",
       "disconnect",
       {answer("disconnecting"), answer("blocked", "net")},
       1,
       blockedLine,
       "",
       {"disconnect", "status"}},
      {"disconnect whose poll fails",
       "disconnect",
       {answer("disconnecting"), callFails()},
       1,
       "",
       kUnreachable,
       {"disconnect", "status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service;
    service.script.assign(c.script.begin(), c.script.end());
    const Outcome outcome = run(c.operation, service, kFast);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    std::vector<std::string> sent;
    for (const auto& r : service.requests) {
      sent.push_back(r.operation);
      // No request from this command may carry account or password.
      EXPECT_EQ(r.version, 1);
      EXPECT_TRUE(r.account.empty() && r.password.empty());
    }
    EXPECT_EQ(sent, c.operations);
    // Consecutive requests must be at least pollInterval apart, so polling never spins.
    for (std::size_t i = 1; i < service.times.size(); ++i) {
      EXPECT_GE(service.times[i] - service.times[i - 1], kFast.pollInterval);
    }
  }
}

TEST(ServiceCommand, StillDisconnectingAtTheDeadlineFails) {
  ScriptedService service;
  service.script = {answer("disconnecting")};
  const auto started = Clock::now();
  // With disconnecting repeated for ever, 200 ms at a 20 ms spacing allows about ten calls. The
  // command must give up after that deadline, well before 2 s, and print nothing on out.
  const Outcome outcome =
      run("disconnect", service,
          {.statusDeadline = 2s, .disconnectDeadline = 200ms, .pollInterval = 20ms});
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, kUnreachable);
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_GT(service.requests.size(), 3U);
}

TEST(ServiceCommand, CommandDeadlinesBoundEveryCall) {
  struct Case {
    std::string operation;
    std::chrono::seconds deadline;
  };
  for (const auto& c : {Case{"status", 10s}, Case{"disconnect", 150s}}) {
    SCOPED_TRACE(c.operation);
    ScriptedService service;
    service.script = {answer("idle")};
    // Passing {} uses the default timings. The remaining deadline seen by the single call must lie
    // within 5 s below 10 s for status and 150 s for disconnect.
    ASSERT_EQ(run(c.operation, service, {}).code, 0);
    ASSERT_EQ(service.deadlinesLeft.size(), 1U);
    EXPECT_LE(service.deadlinesLeft[0], c.deadline);
    EXPECT_GT(service.deadlinesLeft[0], c.deadline - 5s);
  }
}

TEST(ServiceCommand, UnwritableOutputFails) {
  ScriptedService service;
  service.script = {answer("idle")};
  // An ostream built on a null buffer has badbit set, so the reply cannot be written and the
  // command must exit 1 even though the service answered.
  std::ostream broken(nullptr);
  std::ostringstream err;
  EXPECT_EQ(runServiceCommand("status", broken, err, service.call(), kFast), 1);
}

}  // namespace
}  // namespace veraro
