#pragma once

// The testbed identity issuer: an OpenID Connect provider over HTTPS with
// its own HTML sign-in pages, for tests and for trying sign-in by hand.
// Never shipped.
//
//   GET  /.well-known/openid-configuration   discovery
//   GET  /jwks                                the RS256 key
//   GET  /authorize                           starts (or, once signed in,
//                                             ends) an authorization; keeps
//                                             a session cookie
//   GET  /login, POST /login                  the login form
//   GET  /security/challenge, POST ...        the verification-code form
//   GET  /account/initial-password            where an account without its
//                                             initial password is sent
//   POST /token                               code + PKCE verifier for an ID
//                                             token and an access token
//
// Form posts must carry the page's hidden form token and the issuer's
// Origin. The token endpoint checks the PKCE verifier, the redirect URI and
// the client, and takes each code once.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "identity/tokens.hpp"
#include "net/address.hpp"
#include "signing/certificates.hpp"

namespace veraro::testbed {

struct IssuerAccount {
  std::string password;
  std::string subject;            // empty: the part of the e-mail before "@"
  std::string verification_code;  // not empty: asked for after the password
  bool initial_password_required = false;
  bool denied = false;  // the issuer refuses the sign-in (403)
  bool email_verified = true;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("password", &IssuerAccount::password),
      json::field("subject", &IssuerAccount::subject),
      json::field("verification_code", &IssuerAccount::verification_code),
      json::field("initial_password_required", &IssuerAccount::initial_password_required),
      json::field("denied", &IssuerAccount::denied),
      json::field("email_verified", &IssuerAccount::email_verified));
};

// The accounts, by e-mail address.
struct IssuerAccountsFile {
  std::map<std::string, IssuerAccount> accounts;

  static constexpr auto kJsonFields =
      std::make_tuple(json::field("accounts", &IssuerAccountsFile::accounts));
};

Result<IssuerAccountsFile> parseIssuerAccounts(std::string_view text);
Result<IssuerAccountsFile> loadIssuerAccounts(const std::filesystem::path& path);
[[nodiscard]] std::string subjectOf(std::string_view email, const IssuerAccount& account);

// Deliberate faults, for the clients' refusals.
struct IssuerFaults {
  bool foreign_redirect = false;            // the authorization ends at another site
  bool callback_error = false;              // the authorization ends with error=access_denied
  bool wrong_nonce = false;                 // the ID token carries another nonce
  bool unverified_email = false;            // email_verified false for every account
  bool hs256_token = false;                 // the ID token is signed with HS256
  bool wrong_at_hash = false;               // at_hash of another access token
  bool two_form_tokens = false;             // the forms carry two hidden tokens
  bool token_elsewhere = false;             // discovery names the token endpoint on "localhost"
  bool big_page = false;                    // the login page is over 131,072 bytes
  bool redirect_loop = false;               // /login redirects to itself forever
  std::chrono::milliseconds slow_login{0};  // GET /login answers this late
};

// A comma-separated list of: foreign-redirect, callback-error, wrong-nonce,
// unverified-email, hs256, wrong-at-hash, two-form-tokens, token-elsewhere,
// big-page, redirect-loop, slow-login=MS.
Result<IssuerFaults> parseIssuerFaults(std::string_view list);

struct IssuerOptions {
  IssuerAccountsFile accounts;
  // Issues the server's certificate (key required).
  Certificate ca;
  net::SocketAddress listen{net::IPAddress::v4({127, 0, 0, 1}), 0};
  // Names on the server's certificate besides localhost and 127.0.0.1.
  std::vector<std::string> extra_ip_names{};
  // Empty: a new RSA key.
  SecretString signing_key_pem{};
  std::chrono::seconds token_lifetime{900};
  IssuerFaults faults{};
  std::shared_ptr<const Clock> clock = systemClock();
};

class IdentityIssuer {
 public:
  static Result<std::unique_ptr<IdentityIssuer>> start(IssuerOptions options);
  ~IdentityIssuer();
  IdentityIssuer(const IdentityIssuer&) = delete;
  IdentityIssuer& operator=(const IdentityIssuer&) = delete;

  void stop();
  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string issuerUrl() const;
  [[nodiscard]] const Certificate& ca() const;
  // The public half of the signing key (PEM), for the gateway's check of
  // access tokens.
  [[nodiscard]] std::string publicKeyPem() const;
  // Requests served since the start.
  [[nodiscard]] unsigned requestsServed() const;
  void setFaults(const IssuerFaults& faults);

  struct Core;

 private:
  explicit IdentityIssuer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace veraro::testbed
