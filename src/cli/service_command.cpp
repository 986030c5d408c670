/*
 * Runs a status or disconnect request under one deadline that covers the whole command. exchange
 * sends the request and, for a disconnect, keeps asking for status while the service reports
 * "disconnecting", pausing pollInterval between calls. runServiceCommand then prints the last
 * reply as JSON, or the error text, and maps the outcome to an exit code.
 */
#include "cli/service_command.hpp"

#include <string>

#include "base/json.hpp"
#include "product/messages.hpp"

namespace veraro {

namespace {

// A request carries only the protocol version and the operation word.
ServiceRequest plainRequest(std::string_view operation) {
  ServiceRequest request;
  request.version = kServiceProtocolVersion;
  request.operation = std::string(operation);
  return request;
}

// Asks until the service no longer reports "disconnecting"; fails with the
// first failed call or when `ctx` ends.
Result<ServiceReply> exchange(const Context& ctx, std::string_view operation,
                              const ServiceCall& call, std::chrono::milliseconds pollInterval) {
  auto reply = call(ctx, plainRequest(operation));
  // Any operation other than disconnect returns its first reply, failed or not.
  if (operation != kOperationDisconnect) {
    return reply;
  }
  const ServiceRequest status = plainRequest(kOperationStatus);
  // A failed call ends the loop and is returned as it is. With the default timings, 150 s divided
  // by 250 ms allows roughly 600 pauses before the deadline.
  while (reply && parseServiceState(reply->state) == ServiceState::Disconnecting) {
    // A true result means the context ended during the pause; its recorded cause is wrapped, with
    // deadlineExceeded as the fallback when none is recorded.
    if (ctx.waitFor(pollInterval)) {
      return fail(Error(Code::Unavailable, "the service was still disconnecting at the deadline")
                      .wrap(ctx.err().value_or(deadlineExceeded())));
    }
    reply = call(ctx, status);
  }
  return reply;
}

}  // namespace

int runServiceCommand(std::string_view operation, std::ostream& out, std::ostream& err,
                      const ServiceCall& call, const ServiceCommandTimings& timings) {
  // A disconnect gets disconnectDeadline (150 s by default) because the polling runs inside it;
  // status gets statusDeadline (10 s).
  const bool disconnect = operation == kOperationDisconnect;
  const Context ctx = Context::withTimeout(
      Context::background(), disconnect ? timings.disconnectDeadline : timings.statusDeadline);
  const auto reply = exchange(ctx, operation, call, timings.pollInterval);
  ctx.cancel();  // releases the deadline at once
  if (!reply) {
    err << message(reply.error()) << "\n";
    err.flush();
    return 1;
  }
  out << json::encodeJSON(*reply) << "\n";
  out.flush();
  // An unwritable out still yields 1, although nothing is written to err.
  if (!out) {
    return 1;
  }
  // A disconnect whose final state is not idle has already printed its reply, yet it exits with 1.
  if (disconnect && parseServiceState(reply->state) != ServiceState::Idle) {
    return 1;
  }
  return 0;
}

}  // namespace veraro
