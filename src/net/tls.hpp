#pragma once

// TLS 1.3 over a Stream, with OpenSSL. Clients verify the server against a
// given set of CA certificates or the system trust store and check its name;
// they offer the application protocol "http/1.1" and, optionally, a client
// certificate. The server side serves tests and the testbed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "net/stream.hpp"

namespace veraro::net {

inline constexpr std::chrono::milliseconds kTLSHandshakeTimeout{5000};

struct ClientCertificate {
  std::string certificate_pem{};  // the leaf first, then any intermediates
  SecretString key_pem{};         // zeroed once loaded
};

struct TLSClientSettings {
  // PEM text of the CA certificates that are the only ones trusted (each of
  // them is a trust anchor, whether self-signed or not); nullopt: the
  // system trust store.
  std::optional<std::string> roots_pem{};
  // With the system trust store: PEM text of CA certificates trusted besides
  // it (ignored when `roots_pem` is set).
  std::optional<std::string> added_roots_pem{};
  std::optional<ClientCertificate> client_certificate{};
};

// A client TLS configuration, built once and shared by connections.
class TLSClientConfig {
 public:
  // Fails when the roots hold no certificate or do not parse, or when the
  // client certificate or its key does not load or they do not match.
  static Result<std::shared_ptr<const TLSClientConfig>> create(TLSClientSettings settings);
  ~TLSClientConfig();
  TLSClientConfig(const TLSClientConfig&) = delete;
  TLSClientConfig& operator=(const TLSClientConfig&) = delete;

  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  explicit TLSClientConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct TLSServerSettings {
  std::string certificate_pem{};  // the leaf first, then any intermediates
  SecretString key_pem{};         // zeroed once loaded
  // Set: ask for a client certificate and verify it against these CAs.
  std::optional<std::string> client_ca_pem{};
  bool require_client_certificate = false;
  // A server of the previous protocol version only (TLS 1.2), for tests that
  // clients refuse it.
  bool tls12_only = false;
};

class TLSServerConfig {
 public:
  static Result<std::shared_ptr<const TLSServerConfig>> create(TLSServerSettings settings);
  ~TLSServerConfig();
  TLSServerConfig(const TLSServerConfig&) = delete;
  TLSServerConfig& operator=(const TLSServerConfig&) = delete;

  struct Impl;
  [[nodiscard]] const Impl& impl() const { return *impl_; }

 private:
  explicit TLSServerConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An established TLS session. closeWrite() sends the close_notify alert
// (the transport stays open for reading); close() sends it when no write is
// in progress and closes the transport. A transport end without close_notify
// is an error, not the end of the stream.
class TLSStream : public Stream {
 public:
  // The application protocol agreed on ("" when none).
  [[nodiscard]] virtual std::string alpnProtocol() const = 0;
  // The common name of the peer's verified certificate, if it sent one.
  [[nodiscard]] virtual std::optional<std::string> peerCommonName() const = 0;
};

// The client handshake over `transport`, verifying the server's certificate
// for `host` (a DNS name, or an IP literal checked against the certificate's
// IP addresses; a name is also sent as SNI). The handshake is bound by
// `handshake_timeout` and by `ctx`; on failure the transport is closed.
Result<std::unique_ptr<TLSStream>> tlsConnect(
    const Context& ctx, std::unique_ptr<Stream> transport, const TLSClientConfig& config,
    std::string_view host, std::chrono::milliseconds handshake_timeout = kTLSHandshakeTimeout);

// The server handshake over `transport`.
Result<std::unique_ptr<TLSStream>> tlsAccept(
    const Context& ctx, std::unique_ptr<Stream> transport, const TLSServerConfig& config,
    std::chrono::milliseconds handshake_timeout = kTLSHandshakeTimeout);

}  // namespace veraro::net
