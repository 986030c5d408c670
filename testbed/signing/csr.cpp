/*
 * Turns a PEM certificate signing request into a CertificateRequest and issues client certificates
 * for it. fromPem accepts a request only when its signature verifies against the public key it
 * carries. It keeps that key plus the SHA-256 hex of the key's DER SubjectPublicKeyInfo.
 * issueClientCertificate puts the requested key under the issuer's name, with the caller's CN and
 * times and a fixed client-auth extension set, and signs with the issuer's key from its key_pem.
 * It then re-reads its own PEM through certificateFromPem, so the result has pem, der and sha256
 * but an empty key_pem.
 */
#include "signing/csr.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "signing/openssl_handles.hpp"

namespace veraro::testbed {
namespace {

using detail::BioPtr;
using detail::PkeyPtr;
using detail::X509Ptr;
using detail::X509ReqPtr;

// value is OpenSSL extension text, and the context lets "hash" and "keyid:always" find the subject
// and issuer keys. X509_add_ext stores a copy, so the handle frees this one.
Status addExtension(X509* cert, X509V3_CTX* context, int nid, const char* value) {
  detail::X509ExtPtr extension(X509V3_EXT_nconf_nid(nullptr, context, nid, value));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
    return fail(Error::fromOpenSSL(std::string("add certificate extension ") + OBJ_nid2sn(nid)));
  }
  return {};
}

Status setTime(ASN1_TIME* field, std::chrono::system_clock::time_point time) {
  if (ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(time)) == nullptr) {
    return fail(Error::fromOpenSSL("set certificate validity"));
  }
  return {};
}

// Sets a random non-negative serial of up to 127 bits, which can come out shorter.
Status setSerial(X509* cert) {
  detail::BignumPtr number(BN_new());
  if (!number || BN_rand(number.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return fail(Error::fromOpenSSL("make certificate serial"));
  }
  detail::Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  if (!serial || X509_set_serialNumber(cert, serial.get()) != 1) {
    return fail(Error::fromOpenSSL("set certificate serial"));
  }
  return {};
}

Result<X509Ptr> readIssuerCertificate(const Certificate& issuer) {
  BioPtr bio(BIO_new_mem_buf(issuer.pem.data(), static_cast<int>(issuer.pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    return fail(Error::fromOpenSSL("read issuer certificate"));
  }
  return cert;
}

// Only unencrypted PEM can be read here; an empty key_pem fails.
Result<PkeyPtr> readIssuerKey(const Certificate& issuer) {
  const std::string& pem = issuer.key_pem.view();
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    return fail(Error::fromOpenSSL("read issuer key"));
  }
  return key;
}

}  // namespace

Result<CertificateRequest> CertificateRequest::fromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509ReqPtr request(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!request) {
    return fail(Error::fromOpenSSL("read certificate request"));
  }
  // get0 lends the key without a reference, so the request handle still owns it.
  EVP_PKEY* key = X509_REQ_get0_pubkey(request.get());
  if (key == nullptr || X509_REQ_verify(request.get(), key) != 1) {
    return fail(Error::fromOpenSSL("certificate request signature"));
  }
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself; the buffer is freed right after
  // hashing.
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) {
    return fail(Error::fromOpenSSL("encode certificate request key"));
  }
  std::string fingerprint = sha256Hex({der, static_cast<std::size_t>(size)});
  OPENSSL_free(der);
  // Taking a reference before wrapping lets the key outlive the request, which is freed when this
  // function returns; the shared_ptr's EVP_PKEY_free drops that reference later.
  if (EVP_PKEY_up_ref(key) != 1) {
    return fail(Error::fromOpenSSL("keep certificate request key"));
  }
  return CertificateRequest(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free), std::move(fingerprint));
}

Result<Certificate> issueClientCertificate(const Certificate& issuer,
                                           const CertificateRequest& request,
                                           const ClientCertificateOptions& options) {
  auto issuer_cert = readIssuerCertificate(issuer);
  if (!issuer_cert) {
    return fail(issuer_cert.error());
  }
  auto issuer_key = readIssuerKey(issuer);
  if (!issuer_key) {
    return fail(issuer_key.error());
  }
  X509Ptr cert(X509_new());
  // The certificate takes the requester's public key, so no private key is ever handled here.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_pubkey(cert.get(), request.publicKey()) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert->get())) != 1 ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(options.common_name.data()),
                                 static_cast<int>(options.common_name.size()), -1, 0) != 1) {
    return fail(Error::fromOpenSSL("create client certificate"));
  }
  // Steps run only while done holds, so the first failure is the one returned, and the extension
  // loop below skips every entry after it.
  Status done = setSerial(cert.get());
  if (done) {
    done = setTime(X509_getm_notBefore(cert.get()), options.not_before);
  }
  if (done) {
    done = setTime(X509_getm_notAfter(cert.get()), options.not_after);
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer_cert->get(), cert.get(), nullptr, nullptr, 0);
  // Extensions are added in a fixed order: CA:FALSE, digitalSignature, clientAuth, the subject key
  // identifier, then the authority key identifier taken from the issuer in the context.
  for (const auto& [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
        std::pair{NID_key_usage, "critical,digitalSignature"},
        std::pair{NID_ext_key_usage, "clientAuth"}, std::pair{NID_subject_key_identifier, "hash"},
        std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (done) {
      done = addExtension(cert.get(), &context, nid, value);
    }
  }
  // Signs with a SHA-256 digest and the issuer's key.
  if (done && X509_sign(cert.get(), issuer_key->get(), EVP_sha256()) <= 0) {
    done = fail(Error::fromOpenSSL("sign client certificate"));
  }
  if (!done) {
    return fail(done.error());
  }
  // Writing PEM and reading it back through certificateFromPem fills der and sha256 from the same
  // certificate.
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    return fail(Error::fromOpenSSL("write client certificate"));
  }
  return certificateFromPem(detail::bioText(out.get()));
}

}  // namespace veraro::testbed
