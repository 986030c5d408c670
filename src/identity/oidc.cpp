/*
 * Parses and checks the OpenID Connect documents from the issuer. parseDiscovery reads the
 * discovery document, parseTokenResponse reads the token reply, and verifyIdToken checks the ID
 * token. All JSON goes through parseObject, which caps the size and accepts only objects. Fields
 * are read with stringMember, which treats non-string values as missing. verifyIdToken splits and
 * decodes the compact token. It checks the header, then the RS256 signature against the key set
 * through checkSignature, rsaKey and verifyRs256, and only then reads the claims. Every failure is
 * reported as Code::IdentityLogin.
 */
#include "identity/oidc.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <array>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/openssl_ptr.hpp"

namespace veraro::identity {
namespace {

using Json = nlohmann::json;

std::unexpected<Error> loginError(std::string detail) {
  return fail(Code::IdentityLogin, std::move(detail));
}

// Parses without exceptions; depth is bounded by the size limit of the
// documents (nlohmann's parser is not recursive).
std::optional<Json> parseObject(std::string_view text) {
  // Rejecting by size before parsing limits the parser's work to kMaxIssuerDocumentBytes (131072).
  if (text.size() > kMaxIssuerDocumentBytes) {
    return std::nullopt;
  }
  // With exceptions off, malformed input comes back as a discarded value instead of throwing.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::nullopt;
  }
  return value;
}

// The returned pointer points into `object` and is valid only while that Json lives. A missing
// member and a non-string member both give nullptr.
const std::string* stringMember(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    return nullptr;
  }
  return it->get_ptr<const std::string*>();
}

std::string_view withoutFinalSlash(std::string_view text) {
  if (text.ends_with('/')) {
    text.remove_suffix(1);
  }
  return text;
}

// Recurses through arrays and objects and zeroes each string value in place. Iterating an object
// visits its values.
void wipe(Json& value) {
  if (value.is_string()) {
    secureZero(*value.get_ptr<std::string*>());
  } else if (value.is_structured()) {
    for (auto& item : value) {
      wipe(item);
    }
  }
}

using ParamBuildPtr = OpenSSLPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = OpenSSLPtr<OSSL_PARAM, OSSL_PARAM_free>;

// An RSA public key from a JSON Web Key ("kty" "RSA", "n", "e").
PkeyPtr rsaKey(const Json& jwk) {
  const auto* n = stringMember(jwk, "n");
  const auto* e = stringMember(jwk, "e");
  if (n == nullptr || e == nullptr) {
    return nullptr;
  }
  // Both values are unsigned big-endian integers in Base64url. An empty value, or an exponent over
  // 8 bytes, is rejected before any OpenSSL call.
  const auto modulus = base64UrlDecode(*n);
  const auto exponent = base64UrlDecode(*e);
  if (!modulus || !exponent || modulus->empty() || exponent->empty() || exponent->size() > 8) {
    return nullptr;
  }
  BignumPtr bn_n(BN_bin2bn(modulus->data(), static_cast<int>(modulus->size()), nullptr));
  BignumPtr bn_e(BN_bin2bn(exponent->data(), static_cast<int>(exponent->size()), nullptr));
  ParamBuildPtr build(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !build ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return nullptr;
  }
  // The modulus and exponent go to EVP_PKEY_fromdata as OSSL_PARAMs, and EVP_PKEY_PUBLIC_KEY asks
  // for a public key only. Any failing step gives nullptr, so checkSignature skips the key.
  ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

bool verifyRs256(EVP_PKEY* key, std::string_view signed_part, std::span<const std::uint8_t> sig) {
  MdCtxPtr md(EVP_MD_CTX_new());
  // The default RSA padding for a digest verify is PKCS#1 v1.5, which is what RS256 uses. Only a
  // result of 1 counts as verified; 0 and negative errors both give false.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(signed_part.data()),
                          signed_part.size()) == 1;
}

// Whether `token`'s signature verifies with a key of the set.
Status checkSignature(const Json& header, std::string_view signed_part,
                      std::span<const std::uint8_t> signature, std::string_view jwks) {
  auto set = parseObject(jwks);
  if (!set) {
    return loginError("the key set is not a JSON object");
  }
  auto keys = set->find("keys");
  if (keys == set->end() || !keys->is_array()) {
    return loginError("the key set has no keys");
  }
  const std::string* kid = stringMember(header, "kid");
  // Keys are filtered one by one. kty must be "RSA". "alg" and "use" are only checked when
  // present. A token with "kid" considers only keys with the same "kid"; without one, every RSA
  // key is tried. The first key that verifies ends the search.
  for (const auto& jwk : *keys) {
    if (!jwk.is_object()) {
      continue;
    }
    const auto* kty = stringMember(jwk, "kty");
    if (kty == nullptr || *kty != "RSA") {
      continue;
    }
    if (const auto* alg = stringMember(jwk, "alg"); alg != nullptr && *alg != "RS256") {
      continue;
    }
    if (const auto* use = stringMember(jwk, "use"); use != nullptr && *use != "sig") {
      continue;
    }
    if (kid != nullptr) {
      const auto* key_id = stringMember(jwk, "kid");
      if (key_id == nullptr || *key_id != *kid) {
        continue;
      }
    }
    auto key = rsaKey(jwk);
    if (key && verifyRs256(key.get(), signed_part, signature)) {
      return {};
    }
  }
  return loginError("no key of the issuer verifies the ID token");
}

// Accepts "aud" as a single string or as an array with the audience among its strings. Any other
// type fails.
bool audienceHolds(const Json& claims, std::string_view audience) {
  auto aud = claims.find("aud");
  if (aud == claims.end()) {
    return false;
  }
  if (aud->is_string()) {
    return aud->get_ref<const std::string&>() == audience;
  }
  if (aud->is_array()) {
    for (const auto& item : *aud) {
      if (item.is_string() && item.get_ref<const std::string&>() == audience) {
        return true;
      }
    }
  }
  return false;
}

// A NumericDate claim, in whole seconds.
std::optional<std::int64_t> numericDate(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) {
    return std::nullopt;
  }
  // JSON integers and fractions are both read as double. NaN fails both comparisons. The ±1e15
  // bounds keep the cast into int64 range, and it truncates toward zero: 1700000000.9 becomes
  // 1700000000.
  const double value = it->get<double>();
  if (!(value > -1e15 && value < 1e15)) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// How far ahead of this machine's clock a "nbf" may lie.
constexpr std::int64_t kNotBeforeSkewSeconds = 300;

}  // namespace

Result<ProviderEndpoints> parseDiscovery(std::string_view document, std::string_view issuer) {
  auto doc = parseObject(document);
  if (!doc) {
    return loginError("the discovery document is not a JSON object");
  }
  ProviderEndpoints endpoints;
  // Each name is paired with the field it fills, so one loop needs all four to be non-empty
  // strings.
  const std::pair<const char*, std::string*> members[] = {
      {"issuer", &endpoints.issuer},
      {"authorization_endpoint", &endpoints.authorization_endpoint},
      {"token_endpoint", &endpoints.token_endpoint},
      {"jwks_uri", &endpoints.jwks_uri},
  };
  for (const auto& [name, out] : members) {
    const std::string* value = stringMember(*doc, name);
    if (value == nullptr || value->empty()) {
      return loginError(std::string("the discovery document lacks ") + name);
    }
    *out = *value;
  }
  // Only the comparison ignores a final slash; endpoints.issuer keeps the document's own text.
  if (withoutFinalSlash(endpoints.issuer) != withoutFinalSlash(issuer)) {
    return loginError("the discovery document names another issuer");
  }
  return endpoints;
}

Result<TokenResponse> parseTokenResponse(std::string_view document) {
  auto doc = parseObject(document);
  if (!doc) {
    return loginError("the token response is not a JSON object");
  }
  TokenResponse response;
  const std::string* id_token = stringMember(*doc, "id_token");
  const std::string* access_token = stringMember(*doc, "access_token");
  // A non-string "id_token" is treated as missing. A missing or non-string "access_token" leaves
  // that field empty.
  if (id_token != nullptr) {
    response.id_token = SecretString(*id_token);
  }
  if (access_token != nullptr) {
    response.access_token = SecretString(*access_token);
  }
  const bool has_id_token = id_token != nullptr;
  // The tokens are copied into SecretStrings before the parsed document is zeroed. The zeroing
  // comes before both returns, so the text is cleared whether or not an ID token was found.
  wipe(*doc);
  if (!has_id_token) {
    return loginError("the token response carries no ID token");
  }
  return response;
}

std::string accessTokenHash(std::string_view access_token) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(access_token.data()), access_token.size(),
         digest.data());
  // SHA-256 gives 32 bytes. The left 16 become 22 Base64url characters without padding.
  return base64UrlEncode(std::span(digest).first(digest.size() / 2));
}

Result<IdTokenClaims> verifyIdToken(std::string_view token, std::string_view jwks,
                                    const IdTokenExpectations& expected,
                                    std::string_view access_token) {
  // Needs exactly two dots. For "a.b.c", first is 1 and second is 3. When first is npos, second
  // stays npos and the check fails.
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return loginError("the ID token is not a compact JWS");
  }
  const auto header_bytes = base64UrlDecode(token.substr(0, first));
  const auto payload_bytes = base64UrlDecode(token.substr(first + 1, second - first - 1));
  const auto signature = base64UrlDecode(token.substr(second + 1));
  if (!header_bytes || !payload_bytes || !signature) {
    return loginError("the ID token's parts are not Base64url");
  }
  auto header = parseObject(asText(*header_bytes));
  auto claims = parseObject(asText(*payload_bytes));
  if (!header || !claims) {
    return loginError("the ID token's header or claims are not JSON objects");
  }
  const std::string* alg = stringMember(*header, "alg");
  // Only RS256 passes, so "none" and every other algorithm are refused before any key is used.
  if (alg == nullptr || *alg != "RS256") {
    return loginError("the ID token is not signed with RS256");
  }
  // Any "crit" member is refused, whatever it lists.
  if (header->contains("crit")) {
    return loginError("the ID token asks for extensions");
  }
  // The signed part is the header and payload as sent, up to the second dot, not a re-encoding of
  // the parsed JSON.
  if (auto checked = checkSignature(*header, token.substr(0, second), *signature, jwks); !checked) {
    return fail(checked.error());
  }

  const std::string* iss = stringMember(*claims, "iss");
  // Compared exactly here. Unlike parseDiscovery, a final slash is not ignored.
  if (iss == nullptr || *iss != expected.issuer) {
    return loginError("the ID token names another issuer");
  }
  if (!audienceHolds(*claims, expected.audience)) {
    return loginError("the ID token is not meant for this client");
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(expected.now.time_since_epoch()).count();
  const auto exp = numericDate(*claims, "exp");
  // The token is expired from the second equal to "exp". For example, exp 2000 fails at now 2000.
  if (!exp || now >= *exp) {
    return loginError("the ID token has expired or states no expiry");
  }
  // "nbf" is optional. When present it must be a usable number within kNotBeforeSkewSeconds of
  // now.
  if (claims->contains("nbf")) {
    const auto nbf = numericDate(*claims, "nbf");
    if (!nbf || *nbf > now + kNotBeforeSkewSeconds) {
      return loginError("the ID token is not valid yet");
    }
  }
  const std::string* nonce = stringMember(*claims, "nonce");
  if (nonce == nullptr || *nonce != expected.nonce) {
    return loginError("the ID token's nonce differs");
  }
  const std::string* subject = stringMember(*claims, "sub");
  if (subject == nullptr || subject->empty()) {
    return loginError("the ID token has no subject");
  }
  // Checked only when the token carries "at_hash". A non-string value fails, and so does a hash
  // that differs from accessTokenHash(access_token).
  if (claims->contains("at_hash")) {
    const std::string* at_hash = stringMember(*claims, "at_hash");
    if (at_hash == nullptr || *at_hash != accessTokenHash(access_token)) {
      return loginError("the access token does not match the ID token's hash");
    }
  }
  IdTokenClaims out;
  out.subject = *subject;
  if (const std::string* email = stringMember(*claims, "email")) {
    out.email = *email;
  }
  auto verified = claims->find("email_verified");
  // Only a JSON boolean true counts; the string "true" or a missing member leaves it false.
  out.email_verified = verified != claims->end() && verified->is_boolean() && verified->get<bool>();
  return out;
}

}  // namespace veraro::identity
