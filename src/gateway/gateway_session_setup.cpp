// Building a gateway session: its TLS configuration and transport, the
// address checks, route configurations and the peer pin.

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>

#include "base/files.hpp"
#include "config/url.hpp"
#include "gateway/gateway_session.hpp"
#include "gateway/status_codes.hpp"

namespace veraro {

namespace {

// Caps each read of a CA, certificate or key file at 1 MiB (1 << 20 bytes).
constexpr std::size_t kPemFileLimit = 1 << 20;

std::string_view withoutTrailingSlash(std::string_view text) {
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  return text;
}

// An IPv4-mapped IPv6 address in its IPv4 form.
net::IPAddress unmapped(const net::IPAddress& ip) {
  if (!net::isV4Mapped(ip)) {
    return ip;
  }
  // Bytes 12 to 15 of an IPv4-mapped address (::ffff:a.b.c.d) hold the IPv4 address itself.
  return net::IPAddress::v4({ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]});
}

// Whether a connection's far end is `peer`, an IPv4-mapped address taken
// as its IPv4 form on either side.
bool sameEndpoint(const net::SocketAddress& far, const net::SocketAddress& peer) {
  return far.port == peer.port && unmapped(far.ip) == unmapped(peer.ip);
}

// True when `pem` yields at least one certificate that the TLS layer accepts.
bool anchorsLoad(const std::string& pem) {
  // Builds a throwaway TLS configuration only to test whether the PEM loads; the configuration is
  // discarded.
  net::TLSClientSettings probe;
  probe.roots_pem = pem;
  return net::TLSClientConfig::create(std::move(probe)).has_value();
}

struct Anchors {
  std::optional<std::string> roots;  // nullopt: the system trust store
};

// Without an access profile, the CA file is used, or the system store when there is no CA file.
// With a profile, the endpoint must be the profile's gateway or enrollment server, compared
// without trailing slashes. The gateway always uses the profile's CA. The enrollment server uses
// it unless enrollment_system_trust is set.
Result<Anchors> trustAnchors(const Config& config, std::string_view endpointText,
                             const AccessTrust& trust) {
  if (config.access_file.empty()) {
    if (config.ca_file.empty()) {
      return Anchors{};
    }
    auto pem = readFileLimited(config.ca_file, kPemFileLimit);
    if (!pem) {
      return fail(Error(Code::Config, "read the CA file").wrap(pem.error()));
    }
    if (!anchorsLoad(*pem)) {
      return fail(Code::Config, "the CA file holds no usable certificate");
    }
    return Anchors{std::move(*pem)};
  }
  // The profile is read and verified against `trust`; any failure becomes Code::Trust instead of
  // Code::Config.
  auto access = readAccessTime(config.access_file, ValidityTime::Checked, trust);
  if (!access) {
    return fail(Error(Code::Trust, "verify the access profile").wrap(access.error()));
  }
  const AccessProfile& profile = access->profile;
  const std::string_view wanted = withoutTrailingSlash(endpointText);
  Anchors anchors;
  // The gateway is compared first, so an endpoint equal to both servers gets the gateway's pinned
  // CA.
  if (wanted == withoutTrailingSlash(profile.gateway)) {
    anchors.roots = profile.gateway_ca_pem;
  } else if (wanted == withoutTrailingSlash(profile.enrollment)) {
    if (!profile.enrollment_system_trust) {
      anchors.roots = profile.gateway_ca_pem;
    }
  } else {
    return fail(Code::Trust, "the endpoint is not a server of the access profile");
  }
  if (anchors.roots && !anchorsLoad(*anchors.roots)) {
    return fail(Code::Trust, "the profile's CA text holds no usable certificate");
  }
  return anchors;
}

// Three cases in order: cert_file with key_file; the enrolled device certificate of
// config.account; otherwise no certificate. The last case is allowed only when an enrollment
// server exists to obtain one.
Result<std::optional<net::ClientCertificate>> clientCertificate(const Config& config,
                                                                const ClientEnvironment& env) {
  if (!config.cert_file.empty()) {
    auto cert = readFileLimited(config.cert_file, kPemFileLimit);
    if (!cert) {
      return fail(Error(Code::Config, "read the certificate file").wrap(cert.error()));
    }
    auto key = readFileLimited(config.key_file, kPemFileLimit);
    if (!key) {
      return fail(Error(Code::Config, "read the key file").wrap(key.error()));
    }
    net::ClientCertificate out{std::move(*cert), SecretString(std::move(*key))};
    return std::optional<net::ClientCertificate>(std::move(out));
  }
  const auto device = config.devices.find(config.account);
  if (device != config.devices.end() && !device->second.certificate.empty()) {
    // An injected device_private_key hook replaces the crypt-based lookup entirely.
    Result<SecretString> key = [&]() -> Result<SecretString> {
      if (env.device_private_key) {
        return env.device_private_key(config, config.account);
      }
      // When no crypt is injected, the platform's implementation is created for this one call.
      const auto crypt = env.crypt ? env.crypt : std::shared_ptr(makeSystemPasswordCrypt());
      return devicePrivateKey(config.account, device->second, config, *crypt);
    }();
    if (!key) {
      return fail(key.error());
    }
    net::ClientCertificate out{device->second.certificate, std::move(*key)};
    return std::optional<net::ClientCertificate>(std::move(out));
  }
  if (config.enrollment_endpoint.empty()) {
    return fail(Code::Config, "no client certificate and no enrollment server");
  }
  // An empty optional, as opposed to an error, lets the TLS configuration be built without a
  // client certificate before enrollment.
  return std::optional<net::ClientCertificate>{};  // not enrolled yet
}

}  // namespace

Result<std::vector<net::IPAddress>> ipAddresses(const NetworkConfig& config) {
  if (!config.ip_available) {
    return fail(Code::Unavailable, "the gateway offers no tunnel addresses now");
  }
  std::vector<net::IPAddress> out;
  // The slot order puts IPv4 first in the result. An empty string skips its slot.
  const std::array<std::pair<const std::string*, net::IPAddress::Family>, 2> slots{
      {{&config.ipv4, net::IPAddress::Family::V4}, {&config.ipv6, net::IPAddress::Family::V6}}};
  for (const auto& [text, family] : slots) {
    if (text->empty()) {
      continue;
    }
    auto ip = net::IPAddress::parse(*text);
    // One bad address fails the whole call rather than being skipped, so a half-valid assignment
    // is never returned.
    if (!ip || ip->family != family || !isGlobalUnicast(*ip) || isV4Mapped(*ip)) {
      return fail(Code::Config, "unusable tunnel address \"" + *text + "\"");
    }
    out.push_back(*ip);
  }
  if (out.empty()) {
    return fail(Code::Config, "the gateway assigned no tunnel address");
  }
  return out;
}

Error gatewayStatusError(unsigned status, std::string_view path) {
  const std::string detail =
      "gateway status " + std::to_string(status) + " for " + std::string(path);
  // Only the renewal path uses the SessionRenew mapping; every other path, including sign-in and
  // data requests, maps as Session.
  const GatewayRequest request =
      path == "/v1/session/renew" ? GatewayRequest::SessionRenew : GatewayRequest::Session;
  return Error(gatewayStatusCode(status, request), detail);
}

Result<std::shared_ptr<const net::TLSClientConfig>> tlsConfig(const Config& config,
                                                              const ClientEnvironment& env) {
  // Parsing the endpoint first rejects a malformed one before any file is read.
  auto base = endpoint(config.endpoint);
  if (!base) {
    return fail(base.error());
  }
  auto anchors = trustAnchors(config, config.endpoint, env.trust);
  if (!anchors) {
    return fail(anchors.error());
  }
  auto certificate = clientCertificate(config, env);
  if (!certificate) {
    return fail(certificate.error());
  }
  net::TLSClientSettings settings;
  settings.roots_pem = std::move(anchors->roots);
  settings.client_certificate = std::move(*certificate);
  auto made = net::TLSClientConfig::create(std::move(settings));
  if (!made) {
    return fail(Error(Code::Config, "load the client certificate").wrap(made.error()));
  }
  return made;
}

// Only stores its parts; transport_ stays null until createWithTLS sets it, so direct construction
// leaves the object unusable.
GatewaySession::GatewaySession(Config config, std::string base, std::string authority,
                               ClientEnvironment env)
    : cfg_(std::move(config)),
      base_(std::move(base)),
      authority_(std::move(authority)),
      env_(std::move(env)) {}

GatewaySession::~GatewaySession() {
  close();
}

Result<std::unique_ptr<GatewaySession>> GatewaySession::create(const Config& config,
                                                               ClientEnvironment env) {
  // The configuration is checked against its signed profile before any key or certificate is
  // opened.
  if (auto valid = validateAccess(config, env.trust); !valid) {
    return fail(valid.error());
  }
  auto tls = tlsConfig(config, env);
  if (!tls) {
    return fail(tls.error());
  }
  return createWithTLS(std::move(*tls), config, std::move(env));
}

Result<std::unique_ptr<GatewaySession>> GatewaySession::createWithTLS(
    std::shared_ptr<const net::TLSClientConfig> tls, const Config& config, ClientEnvironment env) {
  if (!tls) {
    return fail(Code::Config, "no TLS configuration");
  }
  auto base = endpoint(config.endpoint);
  if (!base) {
    return fail(base.error());
  }
  // The host:port from the parsed base becomes authority_.
  auto parts = splitUrl(*base);
  if (!parts) {
    return fail(parts.error());
  }
  // Null crypt and clock are replaced here, so later code can dereference env_.crypt and
  // env_.clock without checks.
  if (!env.crypt) {
    env.crypt = makeSystemPasswordCrypt();
  }
  if (!env.clock) {
    env.clock = systemClock();
  }
  std::unique_ptr<GatewaySession> client(
      new GatewaySession(config, std::move(*base), parts->hostPort(), std::move(env)));
  net::HttpTransportSettings settings;
  settings.tls = std::move(tls);
  settings.prepare_socket = client->env_.prepare_socket;
  // The transport asks the session for each dial address, so a later pinGatewayPeer redirects new
  // connections. The raw pointer is held by the transport, which the session owns.
  settings.dial_address = [raw = client.get()](std::string_view address) {
    return raw->gatewayDialAddress(address);
  };
  client->transport_ = std::make_unique<net::HttpTransport>(std::move(settings));
  return client;
}

std::string GatewaySession::gatewayDialAddress(std::string_view address) const {
  // mu_ guards pinnedPeer_, which pinGatewayPeer may set while the transport dials.
  std::lock_guard lock(mu_);
  return pinnedPeer_ ? pinnedPeer_->text() : std::string(address);
}

Status GatewaySession::pinGatewayPeer(const net::SocketAddress& peer) {
  // A port is required because the pinned text replaces the whole dial address.
  if (peer.port == 0) {
    return fail(Code::Config, "a gateway peer needs a port");
  }
  {
    std::lock_guard lock(mu_);
    // A pin is set once: pinning the same peer again succeeds without change, and a different peer
    // is refused rather than replacing the first.
    if (pinnedPeer_) {
      if (*pinnedPeer_ == peer) {
        return {};
      }
      return fail(Code::NetworkRecovery, "the gateway peer is already pinned elsewhere");
    }
    pinnedPeer_ = peer;
  }
  // A kept connection that already runs to the pinned peer stays for reuse;
  // any other one goes, so that new connections are dialled to the peer.
  transport_->closeIdleConnectionsExcept(
      [&peer](const net::Stream& stream) { return sameEndpoint(stream.remoteAddress(), peer); });
  return {};
}

Result<Config> GatewaySession::routeConfig(const Route& route) const {
  // The comparison uses <=, so a route whose expiry equals the current time is already refused.
  if (!route.enabled || route.expires <= env_.clock->nowTime()) {
    return fail(Code::Denied, "the route is disabled or expired");
  }
  if (auto valid = endpoint(route.endpoint); !valid) {
    return fail(valid.error());
  }
  // The copy differs only in its endpoint; the TLS configuration is not rebuilt here.
  Config copy = cfg_;
  copy.endpoint = route.endpoint;
  return copy;
}

}  // namespace veraro
