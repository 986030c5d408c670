#pragma once

// Ed25519 signing keys for access profiles.

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "signing/encoding.hpp"

namespace veraro::testbed {

// The development key pair in testbed/keys: its public half is the default
// access key of every development build.
inline constexpr std::string_view kDevelopmentKeyId = "veraro-dev-2026-k01";
inline constexpr std::string_view kDevelopmentChannel = "dev";
inline constexpr std::string_view kDevelopmentPublicKey =
    "9TmSihZBxpTgk9L3QNTWlHNFeOw2fRDXV+VWdwptqNg=";
// Absolute path of the development private key in the source tree.
std::filesystem::path developmentKeyPath();

class SigningKey {
 public:
  static Result<SigningKey> generate();
  // PKCS#8 PEM; text before the BEGIN line (comments) is ignored. Anything but
  // an Ed25519 key is refused.
  static Result<SigningKey> fromPem(std::string_view pem);
  static Result<SigningKey> fromFile(const std::filesystem::path& path);
  static Result<SigningKey> development() { return fromFile(developmentKeyPath()); }

  // PKCS#8 PEM ("BEGIN PRIVATE KEY").
  [[nodiscard]] Result<SecretString> privateKeyPem() const;
  // The raw 32-byte public key.
  [[nodiscard]] Result<Bytes> publicKey() const;
  // Standard Base64 of the raw public key: the form of a build's access key.
  [[nodiscard]] Result<std::string> publicKeyBase64() const;
  // Plain Ed25519 over `message` (no pre-hash, no context): 64 bytes.
  [[nodiscard]] Result<Bytes> sign(std::span<const std::uint8_t> message) const;

  [[nodiscard]] EVP_PKEY* handle() const { return key_.get(); }

 private:
  explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace veraro::testbed
