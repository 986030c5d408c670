#pragma once

// What an HTTP status from the gateway's servers means, per kind of request.
// The kinds differ on purpose (a 404 on renewal means the session is gone;
// a 409 on enrollment means the device limit), so they share one table where
// the differences can be read side by side.

#include "base/error.hpp"

namespace veraro {

enum class GatewayRequest {
  Enrollment,     // the enrollment server
  Session,        // sign-in, sign-out, usage and the other session requests
  SessionRenew,   // /v1/session/renew
  IPStream,       // the IP tunnel stream
  ConnectStream,  // a CONNECT tunnel stream
};

// The catalogue code for a refusal with `status`; gateway_unavailable for
// every status the table does not list.
Code gatewayStatusCode(unsigned status, GatewayRequest request);

}  // namespace veraro
