/*
 * Checks the testbed's signing helpers against OpenSSL directly rather than against their own
 * code. The development key must load and keep its pinned public key, generated keys must survive
 * a PEM round trip, and keys of other types must be refused. The access envelope must be compact
 * JSON whose signature covers a tag, the key id and the payload, joined by zero bytes. Certificate
 * authorities must carry exactly the extensions their options ask for, and issued server
 * certificates must chain to their authority and match their names. Certificates are parsed from
 * DER with parseDer, and signatures are checked with ed25519Verifies.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "signing/access.hpp"
#include "signing/certificates.hpp"
#include "signing/keys.hpp"

namespace veraro::testbed {
namespace {

using Clock = std::chrono::system_clock;

// d2i_X509 advances `in` past what it consumed, so a copy of the data pointer is passed. Malformed
// DER gives an empty X509Ptr, which callers check with ASSERT_TRUE.
X509Ptr parseDer(const Bytes& der) {
  const unsigned char* in = der.data();
  return X509Ptr(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
}

// Returns false if the base64 does not decode, if the raw bytes do not make an Ed25519 public key,
// or if the signature does not match. Ed25519 takes no separate digest, so verification is
// one-shot with a null digest.
bool ed25519Verifies(std::string_view public_key_base64, const std::string& message,
                     const Bytes& signature) {
  const auto raw = unbase64(public_key_base64);
  if (!raw) {
    return false;
  }
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw->data(), raw->size()));
  MdCtxPtr context(EVP_MD_CTX_new());
  return key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

TEST(TestbedSigning, DevelopmentKeyIsTheBuildDefault) {
  auto key = SigningKey::development();  // the file has comment lines before the PEM block
  ASSERT_TRUE(key) << key.error().text();
  // The public key is pinned, so replacing the development key file changes this expected value.
  EXPECT_EQ(key->publicKeyBase64().value(), "9TmSihZBxpTgk9L3QNTWlHNFeOw2fRDXV+VWdwptqNg=");

  // A generated key survives its own PEM form; a key of another type is refused.
  auto generated = SigningKey::generate();
  ASSERT_TRUE(generated);
  // Parsing the private key's PEM back must give a key with the same public half.
  auto reloaded = SigningKey::fromPem(generated->privateKeyPem().value().view());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->publicKeyBase64().value(), generated->publicKeyBase64().value());
  auto ca = createCertificateAuthority();
  ASSERT_TRUE(ca);
  // The authority's own key is of another type, so loading it as a signing key must fail.
  EXPECT_FALSE(SigningKey::fromPem(ca->key_pem.view()));
}

TEST(TestbedSigning, EnvelopeSignsExactlyTheDocumentedBytes) {
  auto key = SigningKey::development().value();
  auto ca = createCertificateAuthority().value();
  const std::string payload = accessProfilePayload(sampleAccessProfile(ca)).value();

  std::vector<std::string> order;
  // ordered_json keeps members in the order they appear in the text, so `order` shows the order
  // the payload builder wrote them in; plain json would sort them.
  const auto profile = nlohmann::ordered_json::parse(payload);
  for (const auto& [name, value] : profile.items()) {
    order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"schema_version", "channel", "sequence", "not_before",
                                             "expires_at", "gateway", "identity_issuer",
                                             "enrollment", "gateway_ca_pem", "gateway_ca_sha256",
                                             "enrollment_system_trust"}));

  const std::string text = signAccessEnvelope(key, kDevelopmentKeyId, payload).value();
  const auto envelope = nlohmann::ordered_json::parse(text);
  // Dumping again reproduces the text only if it has no whitespace and its members stay in the
  // order written.
  EXPECT_EQ(envelope.dump(), text) << "compact, in key order";
  ASSERT_EQ(envelope.size(), 3u);
  EXPECT_EQ(envelope.begin().key(), "key_id");
  EXPECT_EQ(envelope["key_id"], kDevelopmentKeyId);
  const auto decoded = unbase64(envelope["payload"].get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), payload);
  const auto signature = unbase64(envelope["signature"].get<std::string>());
  ASSERT_TRUE(signature);
  // An Ed25519 signature is always 64 bytes.
  ASSERT_EQ(signature->size(), 64u);

  using namespace std::string_literals;
  // The `s` suffix keeps the embedded zero byte, which a plain literal would treat as the end of
  // the string. The signed bytes are the tag, a zero byte, the key id, a zero byte, then the
  // payload.
  const std::string signed_bytes =
      "VERARO-ACCESS-V1\0"s + std::string(kDevelopmentKeyId) + '\0' + payload;
  EXPECT_TRUE(ed25519Verifies(kDevelopmentPublicKey, signed_bytes, *signature));
  // The two zero bytes are part of what is signed.
  EXPECT_FALSE(ed25519Verifies(kDevelopmentPublicKey,
                               "VERARO-ACCESS-V1"s + std::string(kDevelopmentKeyId) + payload,
                               *signature));
}

TEST(TestbedSigning, CertificateAuthorityHasTheRequestedShape) {
  // The two instants are whole seconds, so ASN1_TIME_cmp_time_t below can compare them exactly.
  const auto not_before = Clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  const auto not_after = Clock::from_time_t(1798761600);   // 2027-01-01T00:00:00Z
  struct Case {
    const char* name;
    CertificateAuthorityOptions options;
    bool has_basic_constraints;
    bool is_ca;
    bool can_sign_certificates;
  };
  // Starts each case from the same base options and applies one change, so every case differs from
  // the default in one field only.
  const auto with = [&](auto change) {
    CertificateAuthorityOptions options;
    options.common_name = "Fixture CA";
    options.not_before = not_before;
    options.not_after = not_after;
    change(options);
    return options;
  };
  // Without basic constraints OpenSSL sets no CA flag, so is_ca is false. Without a key usage
  // extension X509_get_key_usage reports every usage, which is why the check below also requires
  // the extension to be present.
  const Case cases[] = {
      {"default", with([](auto&) {}), true, true, true},
      {"Ed25519", with([](auto& o) { o.key_type = KeyType::Ed25519; }), true, true, true},
      {"no basic constraints", with([](auto& o) { o.basic_constraints = false; }), false, false,
       true},
      {"CA:FALSE", with([](auto& o) { o.basic_constraints_ca = false; }), true, false, true},
      {"no key usage", with([](auto& o) { o.key_usage = false; }), true, true, false},
      {"no keyCertSign", with([](auto& o) { o.key_usage_cert_sign = false; }), true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ca = createCertificateAuthority(c.options);
    ASSERT_TRUE(ca) << ca.error().text();
    X509Ptr cert = parseDer(ca->der);
    ASSERT_TRUE(cert);
    // The PEM and DER forms must hold the same certificate, and sha256 must be the hex digest of
    // the DER (64 hex digits).
    EXPECT_EQ(certificateFromPem(ca->pem).value().der, ca->der);
    EXPECT_EQ(ca->sha256, sha256Hex(ca->der));
    EXPECT_EQ(ca->sha256.size(), 64u);

    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1) >= 0,
              c.has_basic_constraints);
    EXPECT_EQ((X509_get_extension_flags(cert.get()) & EXFLAG_CA) != 0, c.is_ca);
    const bool has_key_usage = X509_get_ext_by_NID(cert.get(), NID_key_usage, -1) >= 0;
    EXPECT_EQ(has_key_usage && (X509_get_key_usage(cert.get()) & KU_KEY_CERT_SIGN) != 0,
              c.can_sign_certificates);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), 1767225600), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert.get()), 1798761600), 0);
    // Checking each certificate with its own public key shows it is self-signed, even when it is
    // not marked as a CA.
    EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(cert.get())), 1) << "self-signed";
  }
}

TEST(TestbedSigning, IssuedServerCertificateChainsToItsAuthority) {
  // The authority and the leaf always use the same key type.
  for (const KeyType type : {KeyType::P256, KeyType::Ed25519}) {
    SCOPED_TRACE(type == KeyType::P256 ? "P-256" : "Ed25519");
    CertificateAuthorityOptions authority;
    authority.key_type = type;
    auto ca = createCertificateAuthority(authority).value();
    LeafCertificateOptions options;
    options.key_type = type;
    options.dns_names = {"gateway.test"};
    options.ip_addresses = {"127.0.0.1", "::1"};
    auto leaf = issueCertificate(ca, options);
    ASSERT_TRUE(leaf) << leaf.error().text();

    X509Ptr root = parseDer(ca.der);
    X509Ptr cert = parseDer(leaf->der);
    ASSERT_TRUE(root && cert);
    // The store trusts only the root, so verification succeeds only if the leaf chains to it.
    OpenSSLPtr<X509_STORE, X509_STORE_free> store(X509_STORE_new());
    OpenSSLPtr<X509_STORE_CTX, X509_STORE_CTX_free> context(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_add_cert(store.get(), root.get()), 1);
    ASSERT_EQ(X509_STORE_CTX_init(context.get(), store.get(), cert.get(), nullptr), 1);
    // The server purpose also applies OpenSSL's TLS-server checks to the leaf's usage extensions.
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
    EXPECT_EQ(X509_verify_cert(context.get()), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));

    EXPECT_EQ(X509_check_host(cert.get(), "gateway.test", 0, 0, nullptr), 1);
    // Only the requested names are present, so a name that was not asked for must not match.
    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
    // An issued leaf must never be marked as a CA.
    EXPECT_EQ(X509_get_extension_flags(cert.get()) & EXFLAG_CA, 0u);
  }
}

}  // namespace
}  // namespace veraro::testbed
