#pragma once

// Device enrollment: every account used with a configuration file gets its
// own P-256 key on this machine and a short-lived client certificate for it
// from the enrollment server; identity accounts also get an identity session.
// Everything is stored protected in the configuration's `devices`.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "access/access.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "config/config.hpp"
#include "config/password_crypt.hpp"

namespace veraro {

// Fixed forever: secrets stored by one version must open in every other.
// "VERARO-DEV" and one zero byte.
inline constexpr std::string_view kDeviceKeyLabel{"VERARO-DEV\0", 11};
// One zero byte and "IDENTITY-V1".
inline constexpr std::string_view kIdentitySessionSuffix{"\0IDENTITY-V1", 12};

inline constexpr std::size_t kMaxAccountBytes = 64;
inline constexpr std::size_t kMaxPasswordBytes = 4100;
inline constexpr std::size_t kEnrollmentReplyLimit = 16384;
inline constexpr std::size_t kEnrollmentHeaderLimit = 8192;
inline constexpr std::chrono::seconds kEnrollmentTimeout{15};
inline constexpr std::size_t kIdentitySessionLength = 43;

// The context a device key is protected under: label, endpoint, zero byte,
// enrollment endpoint, zero byte, account (endpoints as validated).
std::string deviceKeyContext(const Config& config, std::string_view account);
// The device-key context followed by kIdentitySessionSuffix.
std::string deviceSessionContext(const Config& config, std::string_view account);

// A new ECDSA P-256 key as PKCS#8 PEM ("PRIVATE KEY").
Result<SecretString> generateDeviceKey();

// Opens the credential's key under the device-key context. Any failure:
// Code::Config.
Result<SecretString> devicePrivateKey(std::string_view account, const DeviceCredential& credential,
                                      const Config& config, PasswordCrypt& crypt);

struct EnrollmentIdentity {
  std::string certificate;  // PEM, leaf first, exactly as issued
  SecretString identity_session;
  std::string email;
};

// One exchange with the enrollment server: a CSR for `key_pem` (PKCS#8 P-256)
// and the password or identity access token, then the reply's checks. The
// server is verified by the gateway TLS setup (tlsConfig) applied to
// `config` with the enrollment URL as its endpoint and no client
// certificate, so the signed profile (checked with `trust`) is verified again
// and must name that URL. Failures: Code::Config (key, reply not decodable),
// Code::Trust (profile), Code::Unavailable (transport, time-out, redirect,
// unexpected status), the status mapping (Auth, Quota, Denied, NoRelease,
// DeviceLimit), Code::Auth (identity session or e-mail missing), Code::Trust
// (certificate checks).
Result<EnrollmentIdentity> requestEnrollmentIdentity(
    const Context& ctx, std::string_view account, const SecretString& password,
    const SecretString& key_pem, const Config& config,
    const AccessTrust& trust = AccessTrust::fromBuild());

// Makes sure `account` has a current device credential in the configuration
// at `path` (verified with `trust`). `held` must hold configurationLock(),
// from before this call until the caller is done with the result, so that no
// other update of the file in this process interleaves with the
// read-modify-write and the exchange; anything else is refused. Returns the
// validated configuration completed with the account, the stored devices and
// identity e-mail: what the gateway client is created from. When the
// configuration names no enrollment endpoint or has a cert_file, returns it as
// validated.
Result<Config> ensureDeviceCredential(const std::unique_lock<std::mutex>& held, const Context& ctx,
                                      const std::filesystem::path& path, std::string_view account,
                                      const SecretString& password, PasswordCrypt& crypt,
                                      const AccessTrust& trust = AccessTrust::fromBuild());

}  // namespace veraro
