// testbed-control: one request to the VPN service over the control channel,
// for the demo and the end-to-end tests; prints the reply as one line of
// compact JSON. Never shipped: the control tool keeps its own four commands,
// and only the desktop client connects.
//
//   testbed-control connect ACCOUNT PASSWORD
//   testbed-control status
//   testbed-control disconnect
//   testbed-control wait STATE[,STATE...] [SECONDS]   status until one of the states (default 60 s)
//   testbed-control sid                               the caller's SID, as the service sees it
//   testbed-control timed-connect ACCOUNT PASSWORD    connect, then status every 5 ms while
//                                                     "connecting" (60 s at most);
//                                                     prints the milliseconds from the request
//                                                     and the last reply
//
// Exit codes: 0 with a reply (for wait: one of the states was reached; for
// timed-connect: "connected"), 1 on
// a failed call or a wait that timed out (the last reply is printed), 2 on a
// usage error. The password is a test fixture given on the command line.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "control/accounts.hpp"
#include "control/control_transport.hpp"
#include "control/service_protocol.hpp"

namespace {

using namespace std::chrono_literals;
using veraro::Context;
using veraro::ServiceReply;
using veraro::ServiceRequest;

constexpr auto kWaitPoll = 200ms;
// Fine enough to time a connect of a few tens of milliseconds.
constexpr auto kTimedPoll = 5ms;
constexpr auto kTimedLimit = 60s;

int usage() {
  std::cerr << "usage: testbed-control connect ACCOUNT PASSWORD | status | disconnect |\n"
               "       wait STATE[,STATE...] [SECONDS] | sid |\n"
               "       timed-connect ACCOUNT PASSWORD\n";
  return 2;
}

veraro::Result<ServiceReply> call(const ServiceRequest& request) {
  const auto transport = veraro::makeSystemControlTransport();
  return veraro::callVPNService(Context::background(), request, *transport);
}

int print(const veraro::Result<ServiceReply>& reply) {
  if (!reply) {
    std::cerr << "testbed-control: " << reply.error().text() << "\n";
    return 1;
  }
  std::cout << veraro::json::encodeJSON(*reply) << std::endl;
  return 0;
}

bool listed(std::string_view states, std::string_view state) {
  while (!states.empty()) {
    const std::size_t comma = states.find(',');
    if (states.substr(0, comma) == state) {
      return true;
    }
    states = comma == std::string_view::npos ? std::string_view() : states.substr(comma + 1);
  }
  return false;
}

int wait(std::string_view states, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ServiceRequest status;
  status.operation = std::string(veraro::kOperationStatus);
  for (;;) {
    auto reply = call(status);
    if (reply && listed(states, reply->state)) {
      return print(reply);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      print(reply);
      std::cerr << "testbed-control: no state of " << states << " within " << limit.count()
                << " s\n";
      return 1;
    }
    Context::background().waitFor(kWaitPoll);
  }
}

// The connect request and the status polls from one process, so that the
// time measured is the service's and not the start of a program per poll.
int timedConnect(const std::string& account, const std::string& password) {
  ServiceRequest connect;
  connect.operation = std::string(veraro::kOperationConnect);
  connect.account = account;
  connect.password = password;
  ServiceRequest status;
  status.operation = std::string(veraro::kOperationStatus);
  const auto began = std::chrono::steady_clock::now();
  auto reply = call(connect);
  for (;;) {
    if (!reply) {
      return print(reply);
    }
    const auto elapsed = std::chrono::steady_clock::now() - began;
    // Anything but "connecting" ends the wait: connected, a session that
    // failed ("blocked" or "idle"), a refused request ("error", "busy").
    if (reply->state != "connecting" || elapsed >= kTimedLimit) {
      const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
      std::cout << std::fixed << std::setprecision(1) << ms << " ";
      print(reply);
      return reply->state == "connected" ? 0 : 1;
    }
    Context::background().waitFor(kTimedPoll);
    reply = call(status);
  }
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    return usage();
  }
  const std::string& command = args[0];
  if (command == "sid" && args.size() == 1) {
    auto sid = veraro::processSID(static_cast<std::uint32_t>(::getpid()));
    if (!sid) {
      std::cerr << "testbed-control: " << sid.error().text() << "\n";
      return 1;
    }
    std::cout << *sid << "\n";
    return 0;
  }
  if (command == "wait" && (args.size() == 2 || args.size() == 3)) {
    unsigned seconds = 60;
    if (args.size() == 3) {
      const std::string& text = args[2];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (error != std::errc{} || end != text.data() + text.size()) {
        return usage();
      }
    }
    return wait(args[1], std::chrono::seconds(seconds));
  }
  if (command == "timed-connect" && args.size() == 3) {
    return timedConnect(args[1], args[2]);
  }
  ServiceRequest request;
  if (command == "connect" && args.size() == 3) {
    request.operation = std::string(veraro::kOperationConnect);
    request.account = args[1];
    request.password = args[2];
  } else if ((command == "status" || command == "disconnect") && args.size() == 1) {
    request.operation = command;
  } else {
    return usage();
  }
  return print(call(request));
}

}  // namespace

int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
