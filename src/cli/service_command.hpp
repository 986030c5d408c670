#pragma once

// The control tool's service commands: "status" asks the service for its
// state; "disconnect" asks it to disconnect and polls until the work is done.

#include <chrono>
#include <functional>
#include <ostream>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "control/service_protocol.hpp"

namespace veraro {

// One exchange with the service; callVPNService over the system transport in
// the tool, a fake in tests.
using ServiceCall = std::function<Result<ServiceReply>(const Context&, const ServiceRequest&)>;

struct ServiceCommandTimings {
  // The bound of the whole command, every call and wait included.
  std::chrono::milliseconds statusDeadline = std::chrono::seconds(10);
  std::chrono::milliseconds disconnectDeadline = std::chrono::seconds(150);
  // The pause before asking again while the service reports "disconnecting".
  std::chrono::milliseconds pollInterval = std::chrono::milliseconds(250);
};

// Runs "status" or "disconnect" (the caller has checked the word). Prints the
// last reply as one line of compact JSON on `out`, or the user text of a
// failure on `err`, and returns the exit code: 0, or 1 on failure and for a
// disconnect whose last reply is not "idle".
int runServiceCommand(std::string_view operation, std::ostream& out, std::ostream& err,
                      const ServiceCall& call, const ServiceCommandTimings& timings = {});

}  // namespace veraro
