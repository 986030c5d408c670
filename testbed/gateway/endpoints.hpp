#pragma once

// Internal to the testbed gateway: the shared core and the request handlers
// of both listeners.

#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/gateway.hpp"
#include "gateway/state.hpp"
#include "http/server.hpp"

namespace veraro::testbed {

struct GatewayServer::Core {
  GatewayOptions options;
  std::shared_ptr<IPPacketHandler> ip_handler;
  GatewayState state;
  // Ends when the server stops: bounds dials to CONNECT targets.
  Context life = Context::withCancel(Context::background());

  mutable std::mutex mu;  // guards the two fields below
  Misbehaviour misbehaviour;
  std::string gateway_url;

  std::unique_ptr<HttpServer> gateway;
  std::unique_ptr<HttpServer> enrollment;

  [[nodiscard]] Misbehaviour currentMisbehaviour() const {
    std::lock_guard lock(mu);
    return misbehaviour;
  }
  [[nodiscard]] std::string gatewayUrl() const {
    std::lock_guard lock(mu);
    return gateway_url;
  }
  // Accounts do not change while the server runs.
  [[nodiscard]] const AccountEntry* account(const std::string& id) const {
    const auto found = options.accounts.accounts.find(id);
    return found == options.accounts.accounts.end() ? nullptr : &found->second;
  }
};

using Core = GatewayServer::Core;

struct Authorized {
  SessionView session;
  const AccountEntry* account = nullptr;
};

HttpServerReply statusReply(unsigned status);
// `body` (a JSON text) with a 200 status.
HttpServerReply jsonReply(std::string body);
// Equality of two secrets in time that does not depend on where they differ.
bool sameSecret(std::string_view a, std::string_view b);
// The members of a JSON object whose values are all strings, when `body` is
// one and names only members of `allowed`; the parsed document is wiped.
std::optional<std::map<std::string, SecretString>> stringMembers(
    std::string_view body, std::initializer_list<std::string_view> allowed);

// The whole of each listener, misbehaviour included.
HttpServerReply serveGateway(Core& core, const HttpServerRequest& request);
HttpServerReply serveEnrollment(Core& core, const HttpServerRequest& request);

// Session endpoints.
HttpServerReply serveLogin(Core& core, const HttpServerRequest& request,
                           const Misbehaviour& misbehaviour);
// The bearer token's live session: 401 without one, 403 from another
// device's connection.
std::expected<Authorized, HttpServerReply> authorize(Core& core, const HttpServerRequest& request);
HttpServerReply serveRenew(Core& core, const HttpServerRequest& request);
HttpServerReply serveLogout(Core& core, const HttpServerRequest& request);
HttpServerReply serveConfig(Core& core, const HttpServerRequest& request, const Authorized& auth,
                            const Misbehaviour& misbehaviour);
HttpServerReply serveUsage(const Core& core, const HttpServerRequest& request,
                           const Authorized& auth);

// Tunnel streams.
HttpServerReply serveIPUpgrade(Core& core, const HttpServerRequest& request, const Authorized& auth,
                               const Misbehaviour& misbehaviour);
HttpServerReply serveConnect(Core& core, const HttpServerRequest& request, const Authorized& auth);

}  // namespace veraro::testbed
