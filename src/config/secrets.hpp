#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "config/password_crypt.hpp"

namespace veraro {

// Start of every protection entropy: "VERARO-SECRET-V1" and one zero byte.
// Secrets stored by earlier versions are opened with it, so it never changes.
inline constexpr std::array<std::uint8_t, 17> kSecretEntropyPrefix{
    'V', 'E', 'R', 'A', 'R', 'O', '-', 'S', 'E', 'C', 'R', 'E', 'T', '-', 'V', '1', 0};

// Prefix of a protected secret's stored text.
inline constexpr std::string_view kProtectedPrefix = "dpapi-v1:";

// Largest secret that is protected or opened.
inline constexpr std::size_t kMaxProtectedBytes = 65536;

// Refuses empty data, data over kMaxProtectedBytes and an empty entropy
// (Code::Config), then calls `crypt`.
Result<Bytes> passwordCrypt(PasswordCrypt& crypt, std::span<const std::uint8_t> data,
                            std::span<const std::uint8_t> entropy, CryptDirection direction);

// Protects `plain` under the entropy kSecretEntropyPrefix + `context` and
// returns "dpapi-v1:" + standard Base64. Failure: Code::Config.
Result<std::string> protectPassword(PasswordCrypt& crypt, std::string_view plain,
                                    std::string_view context);

// Opens a text written by protectPassword with the same context. Failure
// (wrong form, other account or context, damaged text): Code::Config.
Result<SecretString> unprotectPassword(PasswordCrypt& crypt, std::string_view stored,
                                       std::string_view context);

}  // namespace veraro
