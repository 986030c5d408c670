#pragma once

// Test certificate authorities and the server certificates they issue.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "signing/encoding.hpp"

namespace veraro::testbed {

enum class KeyType { P256, Ed25519 };

struct Certificate {
  std::string pem;  // one "CERTIFICATE" block, no headers
  Bytes der;
  SecretString key_pem;  // PKCS#8 private key of the certificate's subject
  std::string sha256;    // lower-case hex SHA-256 of `der`
};

// Validity defaults: from an hour ago until 365 days from now.
struct CertificateAuthorityOptions {
  std::string common_name = "Veraro Test CA";
  KeyType key_type = KeyType::P256;
  std::optional<std::chrono::system_clock::time_point> not_before;
  std::optional<std::chrono::system_clock::time_point> not_after;
  // The switches below make deliberately unfit authorities.
  bool basic_constraints = true;     // extension present
  bool basic_constraints_ca = true;  // and says CA
  bool key_usage = true;             // extension present
  bool key_usage_cert_sign = true;   // and includes keyCertSign
};

// A self-signed X.509 v3 certificate.
Result<Certificate> createCertificateAuthority(const CertificateAuthorityOptions& options = {});

struct LeafCertificateOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};  // IPv4 or IPv6 text
  KeyType key_type = KeyType::P256;
  std::optional<std::chrono::system_clock::time_point> not_before;
  std::optional<std::chrono::system_clock::time_point> not_after;
  bool server_auth = true;
  bool client_auth = false;
};

// A certificate signed by `issuer` (whose key_pem must be set), with the
// names as subject alternative names and CA:FALSE.
Result<Certificate> issueCertificate(const Certificate& issuer,
                                     const LeafCertificateOptions& options = {});

// Reads PEM text holding exactly one certificate (text around the block is
// ignored) and returns it re-encoded, without a key.
Result<Certificate> certificateFromPem(std::string_view pem);

}  // namespace veraro::testbed
