/*
 * Creates or loads the issuer's RSA signing key, publishes its public half as PEM and as a JSON
 * Web Key Set, signs claims into compact RS256 or HS256 tokens, and checks an RS256 access token
 * against a public key PEM. generate and fromPem derive the key id from the modulus in the same
 * way, so one key always carries one id. signRs256 and jwks both write that id, which lets a
 * verifier match a token's kid to its key set entry. verifyIssuerAccessToken needs only the PEM
 * that publicKeyPem writes, not an IssuerKey.
 */
#include "identity/tokens.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>

#include "base/encoding.hpp"

namespace veraro::testbed {
namespace {

using Json = nlohmann::json;

// Base64url of the text's bytes, used for the JWS header and claims segments.
std::string b64(std::string_view text) {
  return base64UrlEncode(asBytes(text));
}

// Reads one RSA component as a big-endian byte string of minimal length, the form JWK n and e
// take, and returns it Base64url-encoded; BignumPtr owns the BIGNUM, so it is freed on every
// return.
Result<std::string> bignumParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return fail(Error::fromOpenSSL("read the RSA key"));
  }
  BignumPtr number(raw);
  Bytes bytes(static_cast<std::size_t>(BN_num_bytes(number.get())));
  BN_bn2bin(number.get(), bytes.data());
  return base64UrlEncode(bytes);
}

}  // namespace

Result<IssuerKey> IssuerKey::generate() {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) {
    return fail(Error::fromOpenSSL("generate the issuer's RSA key"));
  }
  auto n = bignumParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
  if (!n) {
    return fail(n.error());
  }
  // The key id is "testbed-" plus 16 hex digits: the first 8 bytes of the SHA-256 of the Base64url
  // text of the modulus, not of its raw bytes.
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(n->data()), n->size(), digest.data());
  return IssuerKey(std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free),
                   "testbed-" + hexEncode(std::span(digest).first(8)));
}

Result<IssuerKey> IssuerKey::fromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A PEM that does not parse and a key of another type get the same refusal.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return fail(Error::plain("the issuer key is not an RSA private key"));
  }
  auto n = bignumParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
  if (!n) {
    return fail(n.error());
  }
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(n->data()), n->size(), digest.data());
  return IssuerKey(std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free),
                   "testbed-" + hexEncode(std::span(digest).first(8)));
}

Result<std::string> IssuerKey::publicKeyPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) {
    return fail(Error::fromOpenSSL("write the public key"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<SecretString> IssuerKey::privateKeyPem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(Error::fromOpenSSL("write the private key"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  SecretString pem(std::string(data, static_cast<std::size_t>(size)));
  // The BIO's buffer still holds the private key text after it is copied, so it is wiped before
  // the BIO is freed.
  secureZero(data, static_cast<std::size_t>(size));
  return pem;
}

Result<std::string> IssuerKey::jwks() const {
  auto n = bignumParam(key_.get(), OSSL_PKEY_PARAM_RSA_N);
  auto e = bignumParam(key_.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) {
    return fail(!n ? n.error() : e.error());
  }
  Json key{{"kty", "RSA"},   {"use", "sig"}, {"alg", "RS256"},
           {"kid", key_id_}, {"n", *n},      {"e", *e}};
  return Json{{"keys", Json::array({key})}}.dump();
}

Result<std::string> IssuerKey::signRs256(const Json& claims) const {
  const std::string input = b64(Json{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key_id_}}.dump()) +
                            "." + b64(claims.dump());
  MdCtxPtr md(EVP_MD_CTX_new());
  std::size_t size = 0;
  // EVP_DigestSign is called twice: first with a null buffer to learn the largest signature size,
  // then to sign. The resize keeps only the bytes actually written.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, asBytes(input).data(), input.size()) != 1) {
    return fail(Error::fromOpenSSL("sign a token"));
  }
  Bytes signature(size);
  if (EVP_DigestSign(md.get(), signature.data(), &size, asBytes(input).data(), input.size()) != 1) {
    return fail(Error::fromOpenSSL("sign a token"));
  }
  signature.resize(size);
  return input + "." + base64UrlEncode(signature);
}

std::string signHs256(const Json& claims, std::string_view secret) {
  // The HS256 header carries no kid, unlike the one signRs256 writes.
  const std::string input =
      b64(Json{{"alg", "HS256"}, {"typ", "JWT"}}.dump()) + "." + b64(claims.dump());
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), asBytes(input).data(),
       input.size(), mac.data(), &size);
  return input + "." + base64UrlEncode(std::span(mac).first(size));
}

Result<std::string> verifyIssuerAccessToken(std::string_view token, std::string_view public_key_pem,
                                            std::string_view issuer,
                                            std::chrono::system_clock::time_point now) {
  const auto refused = [](std::string why) { return fail(Code::Auth, "access token: " + why); };
  const auto first = token.find('.');
  // Only the first two dots split the token; second stays npos when there is a single dot or none,
  // and both cases are refused.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) {
    return refused("not a compact JWS");
  }
  const auto header_bytes = base64UrlDecode(token.substr(0, first));
  const auto claim_bytes = base64UrlDecode(token.substr(first + 1, second - first - 1));
  const auto signature = base64UrlDecode(token.substr(second + 1));
  if (!header_bytes || !claim_bytes || !signature) {
    return refused("not Base64url");
  }
  // Parsing without exceptions yields a discarded value on malformed JSON, which is not an object
  // and so falls into the RS256 refusal.
  const Json header = Json::parse(asText(*header_bytes), nullptr, false);
  const Json claims = Json::parse(asText(*claim_bytes), nullptr, false);
  if (!header.is_object() || !claims.is_object() || header.value("alg", "") != "RS256") {
    return refused("not an RS256 token");
  }
  // The signature is checked with SHA-256 under the given key, over the header and claims exactly
  // as they appear in the token, before any claim is looked at.
  BioPtr bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  MdCtxPtr md(EVP_MD_CTX_new());
  const auto signed_part = token.substr(0, second);
  if (!key || !md ||
      EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(md.get(), signature->data(), signature->size(), asBytes(signed_part).data(),
                       signed_part.size()) != 1) {
    return refused("the signature does not verify");
  }
  // An empty issuer skips this check; a missing iss reads as empty text and is refused when an
  // issuer is given.
  if (!issuer.empty() && claims.value("iss", "") != issuer) {
    return refused("another issuer");
  }
  const auto exp = claims.find("exp");
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // exp must be an integer strictly after now in whole seconds: with now at 1000 s since the
  // epoch, exp 1001 passes and exp 1000 is already expired.
  if (exp == claims.end() || !exp->is_number_integer() || exp->get<std::int64_t>() <= seconds) {
    return refused("expired");
  }
  const auto sub = claims.find("sub");
  // The subject is what the caller gets back, so a missing, non-string or empty sub is refused.
  if (sub == claims.end() || !sub->is_string() || sub->get<std::string>().empty()) {
    return refused("no subject");
  }
  return sub->get<std::string>();
}

}  // namespace veraro::testbed
