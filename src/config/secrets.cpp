/*
 * Turns passwords into stored text and back. protectPassword builds an entropy from the fixed
 * prefix plus the caller's context, seals the password through passwordCrypt and stores
 * kProtectedPrefix followed by Base64. unprotectPassword undoes each step and must be given the
 * same context. passwordCrypt is the one path to the PasswordCrypt seam: it refuses empty data,
 * oversize data and empty entropy, and reports every failure as Code::Config.
 */
#include "config/secrets.hpp"

#include <algorithm>

namespace veraro {
namespace {

Bytes secretEntropy(std::string_view context) {
  // Sized once and filled: appending to the prefix made optimised mingw-w64
  // builds of GCC 12 warn about a copy out of bounds that cannot happen.
  Bytes entropy(kSecretEntropyPrefix.size() + context.size());
  // The context goes right after the prefix: with the 17-byte prefix and context "ab", entropy is
  // 19 bytes and the context starts at offset 17.
  const auto rest = std::ranges::copy(kSecretEntropyPrefix, entropy.begin()).out;
  std::ranges::copy(asBytes(context), rest);
  return entropy;
}

}  // namespace

Result<Bytes> passwordCrypt(PasswordCrypt& crypt, std::span<const std::uint8_t> data,
                            std::span<const std::uint8_t> entropy, CryptDirection direction) {
  if (data.empty()) {
    return fail(Code::Config, "secret: no data");
  }
  if (data.size() > kMaxProtectedBytes) {
    return fail(Code::Config, "secret: data too large");
  }
  if (entropy.empty()) {
    return fail(Code::Config, "secret: no entropy");
  }
  auto out = crypt.crypt(data, entropy, direction);
  // Code::Config errors pass through unchanged and others are wrapped, so callers only ever see
  // Code::Config.
  if (!out && out.error().code() != Code::Config) {
    // Every failure of the seam is reported as invalid_configuration.
    return std::unexpected(Error(Code::Config, "secret").wrap(out.error()));
  }
  return out;
}

Result<std::string> protectPassword(PasswordCrypt& crypt, std::string_view plain,
                                    std::string_view context) {
  Bytes entropy = secretEntropy(context);
  auto sealed = passwordCrypt(crypt, asBytes(plain), entropy, CryptDirection::Protect);
  if (!sealed) {
    return std::unexpected(sealed.error());
  }
  return std::string(kProtectedPrefix) + base64Encode(*sealed);
}

Result<SecretString> unprotectPassword(PasswordCrypt& crypt, std::string_view stored,
                                       std::string_view context) {
  // Using "<=" also refuses the bare prefix, which would decode to no data.
  if (stored.size() <= kProtectedPrefix.size() || !stored.starts_with(kProtectedPrefix)) {
    return fail(Code::Config, "secret: not a protected text");
  }
  auto sealed = base64Decode(stored.substr(kProtectedPrefix.size()));
  if (!sealed) {
    return fail(Code::Config, "secret: invalid Base64");
  }
  Bytes entropy = secretEntropy(context);
  auto opened = passwordCrypt(crypt, *sealed, entropy, CryptDirection::Unprotect);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  SecretString plain(std::string(asText(*opened)));
  // crypt leaves the opened bytes for the caller to zero, so they are wiped once copied into the
  // SecretString.
  secureZero(*opened);
  return plain;
}

}  // namespace veraro
