#pragma once

// The testbed identity issuer's signing key and the JSON Web Tokens it signs
// (ID tokens and access tokens), and the check the testbed gateway makes of
// an access token. Test only.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/openssl_ptr.hpp"
#include "base/secret.hpp"

namespace veraro::testbed {

class IssuerKey {
 public:
  // A new 2048-bit RSA key.
  static Result<IssuerKey> generate();
  // A PEM private key (RSA).
  static Result<IssuerKey> fromPem(std::string_view pem);

  [[nodiscard]] const std::string& keyId() const { return key_id_; }
  // "BEGIN PUBLIC KEY" PEM.
  [[nodiscard]] Result<std::string> publicKeyPem() const;
  [[nodiscard]] Result<SecretString> privateKeyPem() const;
  // The key set document: {"keys":[{kty, use, alg, kid, n, e}]}.
  [[nodiscard]] Result<std::string> jwks() const;
  // A compact JWS with RS256 over `claims`.
  [[nodiscard]] Result<std::string> signRs256(const nlohmann::json& claims) const;

 private:
  IssuerKey(std::shared_ptr<EVP_PKEY> key, std::string key_id)
      : key_(std::move(key)), key_id_(std::move(key_id)) {}
  std::shared_ptr<EVP_PKEY> key_;
  std::string key_id_;
};

// A compact JWS with HS256 (for the clients' refusal of anything but RS256).
std::string signHs256(const nlohmann::json& claims, std::string_view secret);

// An access token of the issuer as the gateway checks it: RS256 by the key
// in `public_key_pem`, "iss" equal to `issuer` when that is not empty, not
// expired at `now`. Returns its subject.
Result<std::string> verifyIssuerAccessToken(std::string_view token, std::string_view public_key_pem,
                                            std::string_view issuer,
                                            std::chrono::system_clock::time_point now);

}  // namespace veraro::testbed
