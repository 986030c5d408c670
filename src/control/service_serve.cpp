// The service end of the control protocol: admission of callers and the
// one-request exchange.

#include <string>

#include "base/secret.hpp"
#include "control/service_protocol.hpp"
#include "product/messages.hpp"

namespace veraro {
namespace {

// Zeroes the request's password when the exchange ends, on every path.
struct PasswordWipe {
  ServiceRequest& request;
  ~PasswordWipe() {
    secureZero(request.password);
    request.password.clear();
  }
};

bool admitted(const CallerIdentity& caller, std::string_view ownerSID,
              const ServiceRequest& request) {
  if (caller.sid == ownerSID) {
    return true;
  }
  return caller.administrator &&
         (request.operation == kOperationStatus || request.operation == kOperationDisconnect);
}

// One exchange. Malformed frames and callers who may not ask get no reply:
// the service writes only to callers it admitted.
void serveClient(const Context& ctx, std::string_view ownerSID, const ServiceHandler& handler,
                 ControlServerConnection& connection, const ServeOptions& options) {
  const Context exchange = Context::withTimeout(ctx, options.exchangeWindow);
  ServiceRequest request;
  request.version = 0;  // a request without a version is refused by validate
  PasswordWipe wipe{request};
  if (!readServiceFrame(exchange, connection, request)) {
    return;
  }
  auto caller = connection.callerIdentity();
  if (!caller || !admitted(*caller, ownerSID, request)) {
    return;
  }
  const bool owner = caller->sid == ownerSID;

  ServiceReply reply;
  if (auto status = request.validate(); !status) {
    reply.state = std::string(serviceStateWord(ServiceState::Error));
    reply.error = std::string(message(status.error()));
  } else {
    reply = handler(exchange, request);
  }
  reply.version = kServiceProtocolVersion;
  if (!owner) {
    reply.account.clear();
    reply.view.reset();
  }
  if (!writeServiceFrame(exchange, connection, reply)) {
    return;
  }
  // Disconnect only once the client has closed its end (or the window
  // ended), so that it can read the whole reply first.
  std::uint8_t byte = 0;
  (void)connection.read(exchange, std::span<std::uint8_t>(&byte, 1));
}

}  // namespace

Status serveVPNService(const Context& ctx, std::string_view ownerSID, const ServiceHandler& handler,
                       ControlTransport& transport, const ServeOptions& options) {
  if (!isCanonicalSID(ownerSID) || ownerSID == kLocalSystemSID) {
    return fail(Code::Config, "owner SID \"" + std::string(ownerSID) + "\" is not a user SID");
  }
  auto listener = transport.listen(ownerSID);
  if (!listener) {
    return fail(listener.error());
  }
  for (;;) {
    if (auto cause = ctx.err()) {
      return fail(*cause);
    }
    auto connection = (*listener)->accept(ctx);
    if (!connection) {
      if (auto cause = ctx.err()) {
        return fail(*cause);
      }
      return fail(connection.error());
    }
    serveClient(ctx, ownerSID, handler, **connection, options);
  }
}

}  // namespace veraro
