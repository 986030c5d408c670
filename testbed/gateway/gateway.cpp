/*
 * Starts and stops the testbed gateway: two TLS listeners that share one Core, one for the session
 * and tunnel endpoints and one for enrollment. Each gateway request goes through serveGateway,
 * which takes one snapshot of the misbehaviour settings and applies the redirect and slow-path
 * settings. Otherwise it hands the request to routeGateway, which picks the endpoint and, for most
 * endpoints, authorizes the session first. start checks the options, issues one server certificate
 * for both listeners and starts the gateway listener before the enrollment one. stop cancels the
 * core's life context and stops both listeners.
 */
#include "gateway/gateway.hpp"

#include "gateway/endpoints.hpp"

namespace veraro::testbed {
namespace {

constexpr std::string_view kArtifactsPrefix = "/v1/artifacts/";

HttpServerReply routeGateway(Core& core, const HttpServerRequest& request,
                             const Misbehaviour& misbehaviour) {
  const std::string& path = request.target;
  // CONNECT is handled before any path lookup: its target is a host:port, not a path, and it
  // always needs an authorized session.
  if (request.method == "CONNECT") {
    auto auth = authorize(core, request);
    return auth ? serveConnect(core, request, *auth) : auth.error();
  }
  struct Endpoint {
    std::string_view path;
    std::string_view method;
  };
  // Each path maps to one method: a known path with another method gets 405, and an unknown path
  // gets 404.
  static constexpr Endpoint kEndpoints[] = {
      {"/v1/login", "POST"}, {"/v1/session/renew", "POST"}, {"/v1/logout", "POST"},
      {"/v1/config", "GET"}, {"/v1/usage", "GET"},          {"/v1/ip", "GET"},
      {"/v1/update", "GET"},
  };
  // Artifacts are matched by prefix before the table is consulted, and the rest of the path names
  // the artifact; without releases the reply is 404 even after authorization succeeds.
  if (path.starts_with(kArtifactsPrefix)) {
    if (request.method != "GET") {
      return statusReply(405);
    }
    auto auth = authorize(core, request);
    if (!auth) {
      return auth.error();
    }
    return core.options.releases
               ? core.options.releases->serveArtifact(path.substr(kArtifactsPrefix.size()))
               : statusReply(404);
  }
  const auto* endpoint = std::find_if(std::begin(kEndpoints), std::end(kEndpoints),
                                      [&](const Endpoint& e) { return e.path == path; });
  if (endpoint == std::end(kEndpoints)) {
    return statusReply(404);
  }
  if (request.method != endpoint->method) {
    return statusReply(405);
  }
  // Login, renew and logout are dispatched before authorize is called here.
  if (path == "/v1/login") {
    return serveLogin(core, request, misbehaviour);
  }
  if (path == "/v1/session/renew") {
    return serveRenew(core, request);
  }
  if (path == "/v1/logout") {
    return serveLogout(core, request);
  }
  // Every endpoint below needs a live session; the 401 or 403 from authorize is returned
  // unchanged.
  auto auth = authorize(core, request);
  if (!auth) {
    return auth.error();
  }
  if (path == "/v1/config") {
    return serveConfig(core, request, *auth, misbehaviour);
  }
  if (path == "/v1/usage") {
    return serveUsage(core, request, *auth);
  }
  if (path == "/v1/update") {
    return core.options.releases ? core.options.releases->serveUpdate() : statusReply(404);
  }
  // Only /v1/ip is left in the table at this point.
  return serveIPUpgrade(core, request, *auth, misbehaviour);
}

Status checkOptions(const GatewayOptions& options) {
  // Each lifetime must be positive and no greater than its maximum.
  if (options.token_lifetime <= std::chrono::milliseconds::zero() ||
      options.token_lifetime > kMaxTokenLifetime) {
    return fail(Error::plain("gateway: the token lifetime must lie in (0, 960 s]"));
  }
  if (options.certificate_lifetime <= std::chrono::seconds::zero() ||
      options.certificate_lifetime > kMaxDeviceCertificateLifetime) {
    return fail(Error::plain("gateway: the certificate lifetime must lie in (0, 24 h]"));
  }
  if (options.keepalive_every <= std::chrono::milliseconds::zero()) {
    return fail(Error::plain("gateway: the keepalive interval must be positive"));
  }
  if (!options.clock) {
    return fail(Error::plain("gateway: no clock"));
  }
  if (options.gateway_ca.key_pem.empty() || options.enrollment_ca.key_pem.empty()) {
    return fail(Error::plain("gateway: both certificate authorities need their keys"));
  }
  // The accounts are checked last, by the same rules as a loaded file.
  return validateAccounts(options.accounts);
}

}  // namespace

HttpServerReply serveGateway(Core& core, const HttpServerRequest& request) {
  // One snapshot per request, so a setMisbehaviour call made mid-request cannot mix old and new
  // settings.
  const Misbehaviour misbehaviour = core.currentMisbehaviour();
  HttpServerReply reply;
  if (request.target == misbehaviour.redirect_path) {
    reply = statusReply(302);
    // The redirect points at the same target on this gateway's own URL, so a client that follows
    // it is redirected again.
    reply.headers.push_back({"Location", core.gatewayUrl() + request.target});
  } else {
    reply = routeGateway(core, request, misbehaviour);
  }
  // The delay is set after the reply is chosen, so it applies to redirects, errors and normal
  // replies alike.
  if (request.target == misbehaviour.slow_path) {
    reply.delay = misbehaviour.slow_delay;
  }
  return reply;
}

GatewayServer::GatewayServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

GatewayServer::~GatewayServer() {
  stop();
}

Result<std::unique_ptr<GatewayServer>> GatewayServer::start(GatewayOptions options) {
  if (auto checked = checkOptions(options); !checked) {
    return fail(checked.error());
  }
  LeafCertificateOptions names = options.server_names;
  // One certificate for server authentication only; both listeners present it.
  names.server_auth = true;
  names.client_auth = false;
  auto server_certificate = issueCertificate(options.gateway_ca, names);
  if (!server_certificate) {
    return fail(Error::plain("gateway: server certificate").wrap(server_certificate.error()));
  }

  auto core = std::make_shared<Core>();
  core->ip_handler = options.ip_handler ? options.ip_handler : std::make_shared<PacketReflector>();
  // Copied before `options` is moved into the core.
  core->misbehaviour = options.misbehaviour;
  core->options = std::move(options);
  Core* raw = core.get();  // the listeners stop before the core goes

  HttpServerOptions gateway;
  gateway.listen = core->options.gateway_listen;
  gateway.tls.certificate_pem = server_certificate->pem;
  gateway.tls.key_pem = server_certificate->key_pem;
  // Only the gateway listener is given the enrollment CA for client certificates; the enrollment
  // listener gets none.
  gateway.tls.client_ca_pem = core->options.enrollment_ca.pem;
  gateway.handler = [raw](const HttpServerRequest& request) { return serveGateway(*raw, request); };
  auto gateway_server = HttpServer::start(std::move(gateway));
  if (!gateway_server) {
    return fail(Error::plain("gateway: listen").wrap(gateway_server.error()));
  }
  core->gateway = std::move(*gateway_server);
  {
    // The listener is already serving, and its handlers read gateway_url through gatewayUrl(), so
    // the write happens under mu.
    std::lock_guard lock(core->mu);
    core->gateway_url = "https://" + core->gateway->authority();
  }

  HttpServerOptions enrollment;
  enrollment.listen = core->options.enrollment_listen;
  enrollment.tls.certificate_pem = server_certificate->pem;
  enrollment.tls.key_pem = server_certificate->key_pem;
  enrollment.handler = [raw](const HttpServerRequest& request) {
    return serveEnrollment(*raw, request);
  };
  auto enrollment_server = HttpServer::start(std::move(enrollment));
  if (!enrollment_server) {
    // Stopped before returning because its handler holds `raw`, and `core` is released when this
    // function returns.
    core->gateway->stop();
    return fail(Error::plain("enrollment: listen").wrap(enrollment_server.error()));
  }
  core->enrollment = std::move(*enrollment_server);
  return std::unique_ptr<GatewayServer>(new GatewayServer(std::move(core)));
}

void GatewayServer::stop() {
  // life is cancelled first, so CONNECT dials bounded by it end before the listeners stop.
  core_->life.cancel();
  core_->gateway->stop();
  core_->enrollment->stop();
}

std::string GatewayServer::gatewayUrl() const {
  return core_->gatewayUrl();
}

std::string GatewayServer::enrollmentUrl() const {
  // Read without mu: enrollment is set before the GatewayServer is built and is never replaced.
  return "https://" + core_->enrollment->authority();
}

const Certificate& GatewayServer::gatewayCa() const {
  return core_->options.gateway_ca;
}

const Certificate& GatewayServer::enrollmentCa() const {
  return core_->options.enrollment_ca;
}

void GatewayServer::setMisbehaviour(Misbehaviour misbehaviour) {
  std::lock_guard lock(core_->mu);
  // Takes effect from the next request; requests already being served keep their snapshot.
  core_->misbehaviour = std::move(misbehaviour);
}

Misbehaviour GatewayServer::misbehaviour() const {
  return core_->currentMisbehaviour();
}

std::size_t GatewayServer::deviceCount(const std::string& account) const {
  return core_->state.deviceCount(account);
}

std::size_t GatewayServer::openStreams() const {
  return core_->state.openStreams();
}

std::size_t GatewayServer::closeStreams() {
  return core_->state.closeStreams();
}

}  // namespace veraro::testbed
