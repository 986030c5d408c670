// The authorization-code flow with PKCE, and sign-in with e-mail address and
// password on top of it.

#include <openssl/sha.h>

#include <array>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "identity/flow.hpp"
#include "identity/loopback.hpp"
#include "identity/oidc.hpp"

namespace veraro::identity {
namespace {

std::unexpected<Error> loginError(std::string detail) {
  return fail(Code::IdentityLogin, std::move(detail));
}

// The PKCE S256 challenge is the SHA-256 of the verifier's characters, Base64url-encoded. A
// 32-byte digest gives 43 characters, the same length as a verifier from random().
std::string pkceChallenge(const SecretString& verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.view().data()), verifier.size(),
         digest.data());
  return base64UrlEncode(digest);
}

// An endpoint of the discovery document: https, exactly the issuer's host
// and port, no user information.
Result<WebUrl> issuerEndpoint(const std::string& text, const WebUrl& issuer_origin,
                              std::string_view what) {
  auto url = parseWebUrl(text);
  if (!url || url->parts.scheme != "https" ||
      url->parts.hostPort() != issuer_origin.parts.hostPort() || url->parts.userinfo) {
    return loginError("the " + std::string(what) + " is not on the issuer's host");
  }
  return url;
}

// GETs a JSON document from the issuer; it must come with status 200.
Result<SecretString> getDocument(const Context& ctx, IssuerHttp& http, const WebUrl& url,
                                 std::string_view what) {
  // A 200 whose body was cut at kMaxIssuerDocumentBytes is refused like any other status, so
  // callers never parse a truncated document.
  auto response = http.send(ctx, "GET", url, {{"Accept", "application/json"}}, SecretString(),
                            kMaxIssuerDocumentBytes);
  if (!response) {
    return fail(
        Error(Code::IdentityLogin, "fetch the " + std::string(what)).wrap(response.error()));
  }
  if (response->status != 200 || response->body_over_limit) {
    return loginError("the " + std::string(what) + " came with status " +
                      std::to_string(response->status));
  }
  return std::move(response->body);
}

std::string_view withoutFinalSlash(std::string_view text) {
  if (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

Result<WebUrl> origin(std::string_view issuer) {
  auto url = parseWebUrl(issuer);
  if (!url || url->parts.scheme != "https" || url->parts.host.empty() || url->parts.userinfo ||
      url->parts.query || url->parts.fragment ||
      !(url->parts.path.empty() || url->parts.path == "/")) {
    return loginError("the issuer is not an https origin");
  }
  return url;
}

Result<SecretString> random() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = randomBytes(bytes); !filled) {
    return fail(Error(Code::IdentityLogin, "the random source failed").wrap(filled.error()));
  }
  SecretString text(base64UrlEncode(bytes));
  // Only the encoded copy survives; the raw bytes are wiped.
  secureZero(bytes.data(), bytes.size());
  return text;
}

// Lead bytes C2..DF start 2 bytes, E0..EF 3, F0..F4 4, and any other byte 1. A sequence counts as
// one point only if it fits in the text and its continuation bytes are 10xxxxxx. It must also not
// be an overlong E0/F0 form, an ED surrogate or beyond F4 8F. Otherwise only the lead byte is
// consumed and counted, so "é" (C3 A9) is 1 and a cut-off E2 82 is 2.
std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t width = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
    }
    bool valid = i + width <= text.size();
    for (std::size_t k = 1; valid && k < width; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (valid && width == 3) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      valid = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second > 0x9F);
    } else if (valid && width == 4) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      valid = !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second > 0x8F);
    }
    i += valid ? width : 1;
  }
  return count;
}

// The steps run in order: origin and client checks, discovery and endpoint checks, then state,
// nonce and verifier, and the loopback server. Then come the caller's authorize, the code from the
// loopback, the token exchange, the key set and ID-token verification. Each step returns on its
// first failure, and all network steps share one context bounded by kLoginLimit on the client's
// clock.
Result<SignedIn> loginWith(const Context& scope, std::string_view issuer,
                           std::string_view client_identifier, IssuerHttp& http,
                           const Authorize& authorize) {
  auto issuer_origin = origin(issuer);
  if (!issuer_origin) {
    return fail(issuer_origin.error());
  }
  // Only kClientIdentifier is accepted; it yields client_id "vpn-desktop" and the scope "openid
  // profile email vpn-client" below.
  if (client_identifier != kClientIdentifier || !authorize) {
    return loginError("unknown client identifier or no way to authorize");
  }
  const Context ctx = http.clock().withTimeout(scope, kLoginLimit);

  // Discovery.
  auto discovery_url =
      parseWebUrl(std::string(withoutFinalSlash(issuer)) + "/.well-known/openid-configuration");
  if (!discovery_url) {
    return fail(discovery_url.error());
  }
  auto discovery = getDocument(ctx, http, *discovery_url, "discovery document");
  if (!discovery) {
    return fail(discovery.error());
  }
  auto provider = parseDiscovery(discovery->view(), issuer);
  if (!provider) {
    return fail(provider.error());
  }
  auto jwks_url = issuerEndpoint(provider->jwks_uri, *issuer_origin, "key set");
  auto authorization_url =
      issuerEndpoint(provider->authorization_endpoint, *issuer_origin, "authorization endpoint");
  auto token_url = issuerEndpoint(provider->token_endpoint, *issuer_origin, "token endpoint");
  if (!jwks_url || !authorization_url || !token_url) {
    // When several endpoints fail, the first in the order key set, authorization, token is
    // reported.
    return fail(!jwks_url            ? jwks_url.error()
                : !authorization_url ? authorization_url.error()
                                     : token_url.error());
  }

  auto state = random();
  auto nonce = random();
  auto verifier = random();
  if (!state || !nonce || !verifier) {
    return fail(!state ? state.error() : !nonce ? nonce.error() : verifier.error());
  }
  // The server is started with the state value, and its redirect URI goes into both the
  // authorization request and the token exchange, which must match.
  auto server = LoopbackServer::start(*state);
  if (!server) {
    return fail(server.error());
  }
  const std::string redirect_uri = (*server)->redirectUri();
  const std::string client_id = std::string(client_identifier) + "-desktop";
  const std::string scopes = "openid profile email " + std::string(client_identifier) + "-client";

  // The standard authorization request, with the nonce and the PKCE challenge.
  std::string request_url = authorization_url->text();
  // An authorization endpoint that already has a query gets the parameters after "&".
  request_url += authorization_url->parts.query ? "&" : "?";
  request_url += encodeForm({{"client_id", client_id},
                             {"code_challenge", pkceChallenge(*verifier)},
                             {"code_challenge_method", "S256"},
                             {"nonce", nonce->view()},
                             {"redirect_uri", redirect_uri},
                             {"response_type", "code"},
                             {"scope", scopes},
                             {"state", state->view()}});
  // Any failure of authorize, whatever its code, becomes Code::IdentityLogin here; loginPasswordOn
  // recovers the original error through its own capture.
  if (auto authorized = authorize(ctx, request_url); !authorized) {
    return fail(Error(Code::IdentityLogin, "authorization").wrap(authorized.error()));
  }
  // No callback in time is a login failure; a callback that brings an empty code is Code::Denied.
  auto code = (*server)->waitForCode(ctx);
  if (!code) {
    return loginError("no authorization response in time");
  }
  if (code->empty()) {
    return fail(Code::Denied, "the issuer gave no authorization code");
  }

  // The code for tokens.
  FormPairs fields{{"client_id", client_id},
                   {"code", code->view()},
                   {"code_verifier", verifier->view()},
                   {"grant_type", "authorization_code"},
                   {"redirect_uri", redirect_uri}};
  SecretString body(encodeForm(fields));
  // Indexes 1 and 2 are the code and the verifier in the list above, so reordering the fields
  // would wipe the wrong entries; the encoded body holds its own copy.
  secureZero(fields[1].second);
  secureZero(fields[2].second);
  auto exchanged = http.send(
      ctx, "POST", *token_url,
      {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
      std::move(body), kMaxIssuerDocumentBytes);
  if (!exchanged) {
    return fail(Error(Code::IdentityLogin, "exchange the code").wrap(exchanged.error()));
  }
  if (exchanged->status != 200 || exchanged->body_over_limit) {
    return loginError("the token endpoint answered " + std::to_string(exchanged->status));
  }
  auto tokens = parseTokenResponse(exchanged->body.view());
  if (!tokens) {
    return fail(tokens.error());
  }

  // The key set is fetched only after a token response has parsed.
  auto keys = getDocument(ctx, http, *jwks_url, "key set");
  if (!keys) {
    return fail(keys.error());
  }
  // The expected issuer is the one the discovery document names and the audience is the client_id
  // sent. "now" comes from the client's clock, so tests can move it.
  auto claims = verifyIdToken(tokens->id_token.view(), keys->view(),
                              {provider->issuer, client_id, nonce->view(), http.clock().now()},
                              tokens->access_token.view());
  if (!claims) {
    return fail(claims.error());
  }
  // Even a verified token fails without email_verified, an e-mail address or an access token.
  if (!claims->email_verified || claims->email.empty() || tokens->access_token.empty()) {
    return loginError("the ID token shows no verified e-mail address, or no access token came");
  }
  return SignedIn{claims->subject, claims->email, std::move(tokens->access_token)};
}

Result<SignedIn> login(const Context& scope, std::string_view issuer,
                       std::string_view client_identifier, const IssuerClient* client,
                       const Authorize& authorize) {
  auto http = IssuerHttp::open(client, systemClock());
  if (!http) {
    return fail(http.error());
  }
  return loginWith(scope, issuer, client_identifier, **http, authorize);
}

// Local checks come first and send nothing. The account must be at most 254 bytes and contain an
// '@', the password 8..128 code points (ten two-byte letters count as 10, not 20), and the code at
// most 32 bytes. Then the origin is checked, the 45-second limit starts and the client is opened
// on the given clock.
Result<SignedIn> loginPasswordOn(const Context& scope, std::shared_ptr<const Clock> clock,
                                 std::string_view issuer, std::string_view client_identifier,
                                 std::string_view account, const IssuerClient* client,
                                 const SecretString& password, const SecretString& code,
                                 unsigned* requests) {
  if (account.size() > kMaxAccountBytes || account.find('@') == std::string_view::npos) {
    return fail(Code::IdentityPassword, "the account is not an e-mail address");
  }
  const std::size_t length = codePoints(password.view());
  if (length < kMinPasswordCodePoints || length > kMaxPasswordCodePoints) {
    return fail(Code::IdentityPassword,
                "the password has " + std::to_string(length) + " characters; 8 to 128 are allowed");
  }
  if (code.size() > kMaxVerificationCodeBytes) {
    return fail(Code::IdentityPassword, "the verification code is longer than 32 bytes");
  }
  auto issuer_origin = origin(issuer);
  if (!issuer_origin) {
    return fail(issuer_origin.error());
  }
  const Context ctx = clock->withTimeout(scope, kSignInLimit);
  auto http = IssuerHttp::open(client, std::move(clock));
  if (!http) {
    return fail(http.error());
  }
  std::optional<Error> walk_error;
  // loginWith wraps authorize failures in Code::IdentityLogin. Capturing the walk's own error lets
  // its code, such as a wrong password or a needed verification code, reach the caller unchanged.
  const Authorize authorize = [&](const Context& flow, const std::string& url) -> Status {
    auto walked = passwordAuthorization(flow, **http, *issuer_origin, url, account, password, code);
    if (!walked) {
      walk_error = walked.error();
    }
    return walked;
  };
  auto signed_in = loginWith(ctx, issuer, client_identifier, **http, authorize);
  // Written whether or not the sign-in succeeded, counting every request the client sent, failed
  // ones included.
  if (requests != nullptr) {
    *requests = (*http)->requestsSent();
  }
  // A walk failure wins over loginWith's result, which then only holds the wrapped copy.
  if (walk_error) {
    return fail(*walk_error);
  }
  return signed_in;
}

Result<SignedIn> loginPassword(const Context& scope, std::string_view issuer,
                               std::string_view client_identifier, std::string_view account,
                               const IssuerClient* client, const SecretString& password,
                               const SecretString& code) {
  // Same as loginPasswordOn on the system clock, without a request count.
  return loginPasswordOn(scope, systemClock(), issuer, client_identifier, account, client, password,
                         code);
}

// Maps the five identity codes to fixed texts; every other code, Code::Config included, gives an
// empty view.
std::string_view identityErrorText(Code code) {
  switch (code) {
    case Code::IdentityLogin:
      return "KIV_LOGIN_FAILED";
    case Code::Denied:
      return "KIV_SESSION_DENIED";
    case Code::IdentityPassword:
      return "KIV_PASSWORD_LOGIN_FAILED";
    case Code::IdentityMFA:
      return "KIV_VERIFICATION_CODE_REQUIRED";
    case Code::InitialPassword:
      return "KIV_INITIAL_PASSWORD_REQUIRED";
    default:
      return {};
  }
}

}  // namespace veraro::identity
