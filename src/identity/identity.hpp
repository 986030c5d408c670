#pragma once

// Identity sign-in: the e-mail address and password of an account at the
// identity issuer (an OpenID Connect provider) become a gateway credential.
// The flow is the authorization-code flow with PKCE; the issuer's own login
// pages are driven here, without a browser, and the authorization response
// arrives on a one-shot HTTP server on 127.0.0.1.
//
// Failures carry one of these catalogue codes (the identity error texts are
// given by identityErrorText):
//   Code::IdentityLogin     the flow failed: network, protocol, an unexpected
//                           page, token verification, time-out, empty issuer
//   Code::Denied            the issuer refused: an error on the callback, an
//                           empty code, HTTP 403
//   Code::IdentityPassword  input refused locally, wrong password, or the
//                           login page came back
//   Code::IdentityMFA       a verification code is needed, or the one given
//                           was refused
//   Code::InitialPassword   the account must first set its initial password
//                           at the issuer
// passwordCredentialForConfig also returns the configuration's load errors
// (Code::Config, Code::Trust) unchanged.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access/access.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "net/tcp.hpp"
#include "net/tls.hpp"

namespace veraro::identity {

// The result of a successful sign-in. Never written to disk (a saved login
// refuses a password that starts with "kiv:").
struct IdentityCredential {
  std::string account;    // the ID token's subject: the gateway account
  std::string email;      // the verified e-mail address from the ID token
  SecretString password;  // "kiv:" followed by the issuer's access token
};

// The client identifier this program signs in with.
inline constexpr std::string_view kClientIdentifier = "vpn";

// How the issuer is reached. Default: its TLS certificate is verified against
// the system trust store.
struct IssuerClient {
  std::shared_ptr<const net::TLSClientConfig> tls{};  // null: the system trust store
  net::DialAddressHook dial_address{};                // empty: dial the issuer's host
};

// The issuer client that trusts the CA certificates in `pem` besides the
// system trust store (Code::IdentityLogin when they do not load).
Result<IssuerClient> issuerClientTrusting(std::string_view pem);

// What passwordCredentialForConfig depends on besides its arguments.
struct SignInSettings {
  // Verifies the configuration's signed access profile; its channel is the
  // build's access channel, which decides whether an empty identity_issuer
  // falls back to `default_issuer`.
  AccessTrust trust = AccessTrust::fromBuild();
  std::string default_issuer = defaultIdentityIssuer();
  IssuerClient client{};
  // Bounds the sign-in (45 seconds in all, 15 per request) and is the "now"
  // of the ID token's expiry.
  std::shared_ptr<const Clock> clock = systemClock();

  static std::string defaultIdentityIssuer();
};

// Signs in with the configuration at `config_path` (loaded and verified):
// its identity_issuer (or, when empty and the build has no access channel,
// the default issuer), client identifier "vpn". `code` is the verification
// code, empty when none was asked for.
Result<IdentityCredential> passwordCredentialForConfig(
    const Context& scope, const std::filesystem::path& config_path, std::string_view account,
    const SecretString& password, const SecretString& code, const SignInSettings& settings = {});

// What a sign-in yields.
struct SignedIn {
  std::string subject;
  std::string email;
  SecretString access_token;
};

// Signs in at `issuer` with e-mail address and password (and the optional
// verification code). The local checks come first and send nothing: the
// account at most 254 bytes with an "@", the password 8..128 code points, the
// code at most 32 bytes. The whole sign-in is bound to 45 seconds.
Result<SignedIn> loginPassword(const Context& scope, std::string_view issuer,
                               std::string_view client_identifier, std::string_view account,
                               const IssuerClient* client, const SecretString& password,
                               const SecretString& code);

// Brings the browser side of the flow from the authorization URL to the
// loopback redirect; fails when it cannot.
using Authorize = std::function<Status(const Context& ctx, const std::string& authorization_url)>;

// The authorization-code flow with PKCE at `issuer`, bound to 180 seconds.
Result<SignedIn> login(const Context& scope, std::string_view issuer,
                       std::string_view client_identifier, const IssuerClient* client,
                       const Authorize& authorize);

// "KIV_LOGIN_FAILED", "KIV_SESSION_DENIED", "KIV_PASSWORD_LOGIN_FAILED",
// "KIV_VERIFICATION_CODE_REQUIRED", "KIV_INITIAL_PASSWORD_REQUIRED" for the
// codes above; empty for any other.
std::string_view identityErrorText(Code code);

}  // namespace veraro::identity
