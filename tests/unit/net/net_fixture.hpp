/*
 * Builds one set of test certificates per process and gives helpers that start a TLS HTTP test
 * server and client transports that trust it. TestPki::get creates every certificate on its first
 * call, and serverSettings, clientConfig and transportSettings read from it, so all tests share
 * the same authorities and server certificate. Helpers that can fail record a non-fatal failure
 * with ADD_FAILURE and return an empty value, a default certificate or nullptr, instead of
 * stopping the test, so callers must check what they get. makeRequest, get and text build request
 * and reply values, and millis turns durations into whole milliseconds.
 */
#pragma once

// Certificates, a TLS test server and client transports for the net tests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "http/server.hpp"
#include "net/http.hpp"
#include "net/tls.hpp"
#include "signing/certificates.hpp"

namespace veraro::net::testing {

using namespace std::chrono_literals;

// A server CA with a certificate for localhost and 127.0.0.1, a client CA
// with a client certificate, and an unrelated CA that issued look-alikes.
struct TestPki {
  testbed::Certificate server_ca;
  testbed::Certificate server;
  testbed::Certificate client_ca;
  testbed::Certificate client;
  testbed::Certificate other_ca;
  testbed::Certificate other_client;  // a client certificate of the other CA

  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe; every later call returns the same certificates.
  static const TestPki& get() {
    static const TestPki pki = make();
    return pki;
  }

 private:
  // On failure the error text is reported and a default Certificate is returned, so make goes on
  // and builds the other certificates.
  static testbed::Certificate must(Result<testbed::Certificate> made) {
    if (!made) {
      ADD_FAILURE() << made.error().text();
      return {};
    }
    return std::move(*made);
  }

  static testbed::Certificate authority(std::string name) {
    testbed::CertificateAuthorityOptions options;
    options.common_name = std::move(name);
    return must(testbed::createCertificateAuthority(options));
  }

  // A leaf for client authentication only, with common name device-7; the TLS tests expect that
  // name back from a server that verified the certificate.
  static testbed::Certificate clientOf(const testbed::Certificate& ca) {
    testbed::LeafCertificateOptions options;
    options.common_name = "device-7";
    options.dns_names = {"device-7"};
    options.ip_addresses = {};
    options.server_auth = false;
    options.client_auth = true;
    return must(testbed::issueCertificate(ca, options));
  }

  static TestPki make() {
    TestPki pki;
    pki.server_ca = authority("Net Test Server CA");
    pki.server = must(testbed::issueCertificate(pki.server_ca, {}));
    pki.client_ca = authority("Net Test Client CA");
    pki.client = clientOf(pki.client_ca);
    // A separate authority, so the certificates it issues do not chain to server_ca or client_ca.
    pki.other_ca = authority("Other CA");
    pki.other_client = clientOf(pki.other_ca);
    return pki;
  }
};

inline TLSServerSettings serverSettings() {
  const auto& pki = TestPki::get();
  TLSServerSettings settings;
  settings.certificate_pem = pki.server.pem;
  settings.key_pem = pki.server.key_pem;
  return settings;
}

// The default argument is evaluated on each call and serves the shared server certificate. A
// failed start returns nullptr after recording the failure.
inline std::unique_ptr<testbed::HttpServer> startServer(testbed::HttpHandler handler,
                                                        TLSServerSettings tls = serverSettings()) {
  testbed::HttpServerOptions options;
  options.tls = std::move(tls);
  options.handler = std::move(handler);
  auto server = testbed::HttpServer::start(std::move(options));
  if (!server) {
    ADD_FAILURE() << server.error().text();
    return nullptr;
  }
  return std::move(*server);
}

// Trusts `roots` only (nullopt: the system trust store).
inline TLSClientSettings trusting(std::optional<std::string> roots) {
  TLSClientSettings settings;
  settings.roots_pem = std::move(roots);
  return settings;
}

// By default the client trusts only the test server CA. Settings that create rejects give nullptr.
inline std::shared_ptr<const TLSClientConfig> clientConfig(
    TLSClientSettings settings = trusting(TestPki::get().server_ca.pem)) {
  auto config = TLSClientConfig::create(std::move(settings));
  if (!config) {
    ADD_FAILURE() << config.error().text();
    return nullptr;
  }
  return *config;
}

// If clientConfig fails, tls is left null and the failure is already recorded.
inline HttpTransportSettings transportSettings() {
  HttpTransportSettings settings;
  settings.tls = clientConfig();
  return settings;
}

inline HttpRequest makeRequest(std::string method, std::string authority, std::string target) {
  HttpRequest made;
  made.method = std::move(method);
  made.authority = std::move(authority);
  made.target = std::move(target);
  return made;
}

inline HttpRequest get(const testbed::HttpServer& server, std::string target = "/") {
  return makeRequest("GET", server.authority(), std::move(target));
}

inline testbed::HttpServerReply text(std::string body, unsigned status = 200) {
  testbed::HttpServerReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// duration_cast truncates toward zero, so 1999 microseconds give 1 ms; the timing tests compare
// these values to their bounds.
template <class Duration>
long long millis(Duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace veraro::net::testing
