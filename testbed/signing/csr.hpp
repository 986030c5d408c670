#pragma once

// Certificate signing requests: reading one (with its self-signature
// checked) and issuing a client-authentication certificate for its key.

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "signing/certificates.hpp"

namespace veraro::testbed {

class CertificateRequest {
 public:
  // PEM text holding one "CERTIFICATE REQUEST" block whose signature verifies
  // with the key it carries. The subject is ignored: the issuer names the
  // certificate.
  static Result<CertificateRequest> fromPem(std::string_view pem);

  // Lower-case hex SHA-256 of the DER SubjectPublicKeyInfo: the same key
  // gives the same value, whatever else the request says.
  [[nodiscard]] const std::string& publicKeySha256() const { return key_sha256_; }
  [[nodiscard]] EVP_PKEY* publicKey() const { return key_.get(); }

 private:
  CertificateRequest(std::shared_ptr<EVP_PKEY> key, std::string key_sha256)
      : key_(std::move(key)), key_sha256_(std::move(key_sha256)) {}
  std::shared_ptr<EVP_PKEY> key_;
  std::string key_sha256_;
};

struct ClientCertificateOptions {
  std::string common_name;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// A certificate for the request's key signed by `issuer` (whose key_pem must
// be set): the common name as the whole subject, CA:FALSE, digital signature
// only, and client authentication as the only extended key usage. The result
// has no key_pem: the private key stays with the requester.
Result<Certificate> issueClientCertificate(const Certificate& issuer,
                                           const CertificateRequest& request,
                                           const ClientCertificateOptions& options);

}  // namespace veraro::testbed
