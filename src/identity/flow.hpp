#pragma once

// The pieces of sign-in below the public interface, for the tests.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "identity/identity.hpp"
#include "identity/issuer_http.hpp"
#include "identity/web_url.hpp"

namespace veraro::identity {

inline constexpr std::chrono::seconds kSignInLimit{45};
inline constexpr std::chrono::seconds kLoginLimit{180};
inline constexpr unsigned kMaxPageRequests = 12;
inline constexpr std::size_t kMaxAccountBytes = 254;
inline constexpr std::size_t kMinPasswordCodePoints = 8;
inline constexpr std::size_t kMaxPasswordCodePoints = 128;
inline constexpr std::size_t kMaxVerificationCodeBytes = 32;

// The issuer URL as an origin: https, a host, no user information, query or
// fragment, and a path that is empty or "/". Code::IdentityLogin otherwise.
Result<WebUrl> origin(std::string_view issuer);

// 32 bytes of the system's random source as unpadded URL-safe Base64 (43
// characters). Code::IdentityLogin when the source fails.
Result<SecretString> random();

// Unicode code points of UTF-8 text (an invalid byte counts as one).
std::size_t codePoints(std::string_view text);

// Walks the issuer's pages from `authorization_url` to the loopback
// redirect: the login form, then the verification-code form when asked.
Status passwordAuthorization(const Context& ctx, IssuerHttp& http, const WebUrl& issuer_origin,
                             const std::string& authorization_url, std::string_view account,
                             const SecretString& password, const SecretString& code);

// login() over a given client; its clock bounds the flow.
Result<SignedIn> loginWith(const Context& scope, std::string_view issuer,
                           std::string_view client_identifier, IssuerHttp& http,
                           const Authorize& authorize);

// loginPassword() on a clock of the caller's (tests drive the limits with
// it). `requests`, when given, receives the number of requests sent to the
// issuer.
Result<SignedIn> loginPasswordOn(const Context& scope, std::shared_ptr<const Clock> clock,
                                 std::string_view issuer, std::string_view client_identifier,
                                 std::string_view account, const IssuerClient* client,
                                 const SecretString& password, const SecretString& code,
                                 unsigned* requests = nullptr);

}  // namespace veraro::identity
