/*
 * Makes a fresh Ed25519 key on each call and uses it to build and sign a version-3 certificate
 * whose issuer is its own subject, which makes it self-signed. The certificate carries critical CA
 * and key-usage extensions. It is returned as PEM text together with the SHA-256 of its DER
 * encoding. Because the key exists only inside the call, two calls give different certificates and
 * different digests. If the key or the certificate cannot be allocated, the result is an empty
 * SampleCA.
 */
#pragma once

// A self-signed certificate authority for the access seeds, valid from 2025
// to 2030 (the fuzz clock lies inside).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "base/encoding.hpp"
#include "base/openssl_ptr.hpp"

namespace veraro::fuzz {

struct SampleCA {
  std::string pem;
  std::string sha256;  // of the DER, lower-case hex
};

inline SampleCA sampleCA() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    return {};
  }
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20250101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20300101000000Z");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz CA"), -1, -1, 0);
  // The subject name doubles as the issuer name; signing with the same key at the end completes
  // the self-signed form.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing the certificate as both issuer and subject lets the extension strings resolve against
  // this certificate alone, with no configuration database.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // A null digest is what OpenSSL requires for Ed25519, whose algorithm fixes its own hash.
  X509_sign(cert.get(), key.get(), nullptr);

  SampleCA ca;
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* text = nullptr;
  // The memory BIO's buffer is not terminated, so the PEM text is copied by the returned length
  // rather than as a C string.
  const long length = BIO_get_mem_data(bio.get(), &text);
  ca.pem.assign(text, static_cast<std::size_t>(length));
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the DER buffer itself; it is released with
  // OPENSSL_free once the digest is taken.
  const int der_length = i2d_X509(cert.get(), &der);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(der, static_cast<std::size_t>(der_length), digest, &digest_length, EVP_sha256(),
             nullptr);
  OPENSSL_free(der);
  ca.sha256 = hexEncode(std::span<const std::uint8_t>(digest, digest_length));
  return ca;
}

}  // namespace veraro::fuzz
