#pragma once

// The OpenID Connect documents the issuer sends: the discovery document, the
// key set, the token response and the ID token with its checks.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace veraro::identity {

// The largest document taken from the issuer (pages, discovery, keys, token
// response).
inline constexpr std::size_t kMaxIssuerDocumentBytes = 131072;

struct ProviderEndpoints {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
};

// The discovery document: a JSON object whose "issuer" is `issuer` (a final
// "/" on either side ignored) and which names the three endpoints as
// strings. Code::IdentityLogin otherwise.
Result<ProviderEndpoints> parseDiscovery(std::string_view document, std::string_view issuer);

struct TokenResponse {
  SecretString access_token;
  SecretString id_token;
};

// The token endpoint's JSON reply: "id_token" must be a string; a missing
// "access_token" leaves it empty. Code::IdentityLogin otherwise.
Result<TokenResponse> parseTokenResponse(std::string_view document);

// What the ID token must show.
struct IdTokenExpectations {
  std::string issuer;    // "iss", exactly
  std::string audience;  // one of "aud"
  std::string nonce;     // "nonce", exactly
  std::chrono::system_clock::time_point now;
};

struct IdTokenClaims {
  std::string subject;
  std::string email;
  bool email_verified = false;
};

// Verifies a compact JWS ID token: algorithm RS256 only, the signature by a
// key of the JSON Web Key Set `jwks` (the one named by "kid" when the token
// names one), issuer, audience, expiry, nonce and a non-empty subject; when
// the token carries "at_hash", `access_token` must match it.
// Code::IdentityLogin on any failure.
Result<IdTokenClaims> verifyIdToken(std::string_view token, std::string_view jwks,
                                    const IdTokenExpectations& expected,
                                    std::string_view access_token);

// The "at_hash" of an access token: unpadded URL-safe Base64 of the left
// half of its SHA-256.
std::string accessTokenHash(std::string_view access_token);

}  // namespace veraro::identity
