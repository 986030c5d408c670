#pragma once

// The testbed gateway and enrollment server: two HTTPS listeners over
// TLS 1.3 sharing one set of accounts, devices and sessions.
//
// Gateway: POST /v1/login, /v1/session/renew, /v1/logout; GET /v1/config
// (with X-ZEL-Network-Config: 2), /v1/usage; GET /v1/ip upgraded to
// "zel-ip/1"; CONNECT host:port. Enrollment: POST /v1/enroll.
//
// Devices and accounts: the enrollment server issues each new key of an
// account a device id (the certificate's common name) and remembers which
// account it belongs to. The gateway asks every client for a certificate of
// the enrollment CA (TLS refuses one from elsewhere). Sign-in then holds to:
// - a certificate names an enrolled device, and that device's account is the
//   one signing in (account_id, or the device's account when absent);
// - an account that has an enrolled device signs in only with a certificate
//   of one of its devices; an identity session only with the certificate of
//   the device it was issued to;
// - an account without devices signs in by password without a certificate,
//   as device "unenrolled-<account>".
// A violation is 403; a wrong password or unknown identity session is 401.
// Every bearer request of a session made with a certificate must come with
// that same certificate (else 403).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "gateway/accounts.hpp"
#include "gateway/ip_stream.hpp"
#include "gateway/misbehaviour.hpp"
#include "gateway/releases.hpp"
#include "net/address.hpp"
#include "signing/certificates.hpp"

namespace veraro::testbed {

inline constexpr std::chrono::seconds kMaxTokenLifetime{960};
inline constexpr std::chrono::hours kMaxDeviceCertificateLifetime{24};

struct GatewayOptions {
  AccountsFile accounts;
  // Issues both listeners' certificates: the CA clients pin. Key required.
  Certificate gateway_ca;
  // Issues device certificates; the gateway verifies clients against it.
  // Key required.
  Certificate enrollment_ca;
  // The names on both listeners' certificates.
  LeafCertificateOptions server_names{};
  // Where packets of IP streams go; null: a PacketReflector.
  std::shared_ptr<IPPacketHandler> ip_handler;
  net::SocketAddress gateway_listen{net::IPAddress::v4({127, 0, 0, 1}), 0};
  net::SocketAddress enrollment_listen{net::IPAddress::v4({127, 0, 0, 1}), 0};
  std::chrono::milliseconds token_lifetime{std::chrono::minutes(15)};  // at most 960 s
  std::chrono::seconds certificate_lifetime{kMaxDeviceCertificateLifetime};
  std::chrono::milliseconds keepalive_every{2000};
  std::chrono::milliseconds connect_timeout{5000};
  Misbehaviour misbehaviour{};
  // The client releases of /v1/update and /v1/artifacts/; null: none
  // published (404).
  std::shared_ptr<ReleasePublisher> releases{};
  // The testbed identity issuer's public key (PEM): enrollment then also
  // takes an access token that it signed (RS256, unexpired, its subject the
  // account), besides an account's fixed access_token. Empty: only those.
  std::string identity_key_pem{};
  // When set, such a token must name this issuer.
  std::string identity_issuer{};
  // Decides session expiry and the times in configuration and usage replies;
  // a test shares one with its client. Device certificates keep to the
  // system clock, which TLS checks them against.
  std::shared_ptr<const Clock> clock = systemClock();
};

class GatewayServer {
 public:
  static Result<std::unique_ptr<GatewayServer>> start(GatewayOptions options);
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // Closes both listeners and every connection and stream.
  void stop();

  [[nodiscard]] std::string gatewayUrl() const;     // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string enrollmentUrl() const;  // likewise
  [[nodiscard]] const Certificate& gatewayCa() const;
  [[nodiscard]] const Certificate& enrollmentCa() const;

  void setMisbehaviour(Misbehaviour misbehaviour);
  [[nodiscard]] Misbehaviour misbehaviour() const;

  [[nodiscard]] std::size_t deviceCount(const std::string& account) const;
  // IP and CONNECT streams being served.
  [[nodiscard]] std::size_t openStreams() const;
  // Ends every IP and CONNECT stream as a lost connection would; sessions
  // stay signed in. Returns how many were open.
  std::size_t closeStreams();

  struct Core;

 private:
  explicit GatewayServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace veraro::testbed
