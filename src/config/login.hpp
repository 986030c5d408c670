#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"
#include "config/config.hpp"
#include "config/password_crypt.hpp"

namespace veraro {

// Written into password_note with every saved login.
inline constexpr std::string_view kPasswordNote =
    "encrypted_password 中的密码为 Windows DPAPI 加密后的密文，仅当前 Windows "
    "用户可解密；未记住密码时不保存。";

// A password that starts with this carries an identity access token; it is
// never remembered.
inline constexpr std::string_view kIdentityTokenPrefix = "kiv:";

inline constexpr std::size_t kMaxEmailBytes = 254;

// Serialises every read-modify-write of a configuration file in this process
// (saved logins, enrollment). Hold it from the read to the write.
std::mutex& configurationLock();

// The context a remembered password is protected under: endpoint, one zero
// byte, account.
std::string rememberedPasswordContext(std::string_view endpoint, std::string_view account);

// Whether a saved login keeps the password.
enum class RememberPassword { No, Yes };

// Records the signed-in account in the configuration at `path` and, with
// RememberPassword::Yes, the protected password; otherwise removes any stored
// password. An empty `email` keeps the stored address. Failure: Code::Config;
// Code::Auth for an empty password that is to be remembered.
Status saveLogin(const std::filesystem::path& path, std::string_view account,
                 std::string_view email, const SecretString& password, RememberPassword remember,
                 PasswordCrypt& crypt);

// saveLogin after identity sign-in: the e-mail address must be non-empty, at
// most 254 bytes and contain "@" (else Code::Auth, before the file is read).
Status saveIdentityLogin(const std::filesystem::path& path, std::string_view account,
                         std::string_view email, const SecretString& password,
                         RememberPassword remember, PasswordCrypt& crypt);

// The remembered password, or an empty one when none is remembered. A
// password that no longer opens (other account, changed endpoint or account,
// damaged text): Code::Config.
Result<SecretString> rememberedPassword(const Config& config, PasswordCrypt& crypt);

}  // namespace veraro
