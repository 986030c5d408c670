/*
 * Makes test X.509 certificates with OpenSSL. Each path generates a fresh subject key and lets
 * newCertificate fill the version, random serial, subject CN and validity. It then sets the issuer
 * and extensions itself, signs, and hands the result to finish, which produces PEM, DER, the DER's
 * SHA-256 hex and, for new keys, the private key as PEM. An authority is its own issuer and signs
 * with its own key, while a leaf reads its issuer's certificate and key back from the issuer's PEM
 * text, so Certificate values are the only state passed between calls. OpenSSL objects live in
 * detail handles that free them on every return.
 */
#include "signing/certificates.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string_view>

#include "signing/openssl_handles.hpp"

namespace veraro::testbed {
namespace {

using Clock = std::chrono::system_clock;
using detail::PkeyPtr;
using detail::X509Ptr;

// Validity times after the defaults have been applied.
struct Validity {
  Clock::time_point not_before;
  Clock::time_point not_after;
};

// now is read once, so both defaults come from the same instant: called at 12:00 with neither time
// set, the certificate runs from 11:00 until 12:00 on the 365th day after.
Validity validity(const std::optional<Clock::time_point>& not_before,
                  const std::optional<Clock::time_point>& not_after) {
  const auto now = Clock::now();
  return {not_before.value_or(now - std::chrono::hours(1)),
          not_after.value_or(now + std::chrono::days(365))};
}

// Any key type other than Ed25519 gets an EC key on the P-256 curve.
Result<PkeyPtr> generateKey(KeyType type) {
  EVP_PKEY* key = type == KeyType::Ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) {
    return fail(Error::fromOpenSSL("generate certificate key"));
  }
  return PkeyPtr(key);
}

// to_time_t drops fractions of a second, so the stored times are whole seconds; a null return from
// ASN1_TIME_set is the only failure reported.
Status setTime(ASN1_TIME* field, Clock::time_point time) {
  if (ASN1_TIME_set(field, Clock::to_time_t(time)) == nullptr) {
    return fail(Error::fromOpenSSL("set certificate validity"));
  }
  return {};
}

// A v3 certificate for `subject_key` with a random serial, the subject CN and
// the validity set; issuer, extensions and signature are the caller's.
Result<X509Ptr> newCertificate(EVP_PKEY* subject_key, const std::string& common_name,
                               const Validity& times) {
  X509Ptr cert(X509_new());
  detail::BignumPtr serial_number(BN_new());
  // 127 random bits with no top bit forced give a non-negative serial below 2^127, which can come
  // out shorter or even zero.
  if (!cert || !serial_number || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial_number.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return fail(Error::fromOpenSSL("create certificate"));
  }
  detail::Asn1IntegerPtr serial(BN_to_ASN1_INTEGER(serial_number.get(), nullptr));
  if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
      X509_set_pubkey(cert.get(), subject_key) != 1) {
    return fail(Error::fromOpenSSL("create certificate"));
  }
  // The subject name belongs to the certificate, so adding the entry edits the certificate in
  // place. An empty common_name leaves the subject empty, and -1 appends the CN as a new last
  // entry.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!common_name.empty() &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return fail(Error::fromOpenSSL("set certificate subject"));
  }
  if (auto done = setTime(X509_getm_notBefore(cert.get()), times.not_before); !done) {
    return fail(done.error());
  }
  if (auto done = setTime(X509_getm_notAfter(cert.get()), times.not_after); !done) {
    return fail(done.error());
  }
  return cert;
}

// value uses OpenSSL's extension text form, such as "critical,CA:TRUE", and context supplies the
// issuer and subject that "hash" and "keyid:always" read. X509_add_ext stores a copy, so the
// handle frees this one.
Status addExtension(X509* cert, X509V3_CTX* context, int nid, const char* value) {
  detail::X509ExtPtr extension(X509V3_EXT_nconf_nid(nullptr, context, nid, value));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) {
    return fail(Error::fromOpenSSL(std::string("add certificate extension ") + OBJ_nid2sn(nid)));
  }
  return {};
}

Status addAlternativeNames(X509* cert, const LeafCertificateOptions& options) {
  // With no DNS names and no addresses, no subject alternative name extension is written at all.
  if (options.dns_names.empty() && options.ip_addresses.empty()) {
    return {};
  }
  detail::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) {
    return fail(Error::fromOpenSSL("add alternative names"));
  }
  // push takes ownership of value. It frees value when no GENERAL_NAME can be made; otherwise it
  // hands value to name, which the names stack then owns, so the handle frees everything on
  // return.
  auto push = [&](int type, ASN1_STRING* value) -> Status {
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (name == nullptr) {
      ASN1_STRING_free(value);
      return fail(Error::fromOpenSSL("add alternative names"));
    }
    GENERAL_NAME_set0_value(name, type, value);
    if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
      GENERAL_NAME_free(name);
      return fail(Error::fromOpenSSL("add alternative names"));
    }
    return {};
  };
  for (const std::string& dns : options.dns_names) {
    ASN1_IA5STRING* value = ASN1_IA5STRING_new();
    // Freeing a null value does nothing, so both failure causes share one path.
    if (value == nullptr || ASN1_STRING_set(value, dns.data(), static_cast<int>(dns.size())) != 1) {
      ASN1_IA5STRING_free(value);
      return fail(Error::fromOpenSSL("add DNS name " + dns));
    }
    if (auto done = push(GEN_DNS, value); !done) {
      return done;
    }
  }
  for (const std::string& ip : options.ip_addresses) {
    // a2i_IPADDRESS turns IPv4 or IPv6 text into 4 or 16 address octets and returns null on text
    // it cannot parse; that case is reported with the text itself.
    ASN1_OCTET_STRING* value = a2i_IPADDRESS(ip.c_str());
    if (value == nullptr) {
      return fail(Error::plain("not an IP address: " + ip));
    }
    if (auto done = push(GEN_IPADD, value); !done) {
      return done;
    }
  }
  // The stack is encoded into a new extension and stays owned by the handle. X509V3_ADD_DEFAULT
  // makes this fail if the certificate already carries such an extension.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(Error::fromOpenSSL("add alternative names"));
  }
  return {};
}

Status signCertificate(X509* cert, EVP_PKEY* signer) {
  // Ed25519 signs the whole message itself and takes no digest.
  const EVP_MD* digest = EVP_PKEY_is_a(signer, "ED25519") == 1 ? nullptr : EVP_sha256();
  if (X509_sign(cert, signer, digest) <= 0) {
    return fail(Error::fromOpenSSL("sign certificate"));
  }
  return {};
}

// The encodings of `cert`, and the private key when `subject_key` is given.
Result<Certificate> finish(X509* cert, EVP_PKEY* subject_key) {
  Certificate result;
  detail::BioPtr pem(BIO_new(BIO_s_mem()));
  if (!pem || PEM_write_bio_X509(pem.get(), cert) != 1) {
    return fail(Error::fromOpenSSL("write certificate"));
  }
  result.pem = detail::bioText(pem.get());

  // The first call, with a null output, only measures the size. The second call writes the bytes
  // and advances out, and it must write exactly that many.
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) {
    return fail(Error::fromOpenSSL("encode certificate"));
  }
  result.der.resize(static_cast<std::size_t>(size));
  unsigned char* out = result.der.data();
  if (i2d_X509(cert, &out) != size) {
    return fail(Error::fromOpenSSL("encode certificate"));
  }
  result.sha256 = sha256Hex(result.der);
  // certificateFromPem passes no key, which leaves key_pem empty.
  if (subject_key == nullptr) {
    return result;
  }

  // The private key goes through a secure-memory BIO and is written unencrypted, with no cipher or
  // passphrase.
  detail::BioPtr key(BIO_new(BIO_s_secmem()));
  if (!key || PEM_write_bio_PrivateKey(key.get(), subject_key, nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return fail(Error::fromOpenSSL("write certificate key"));
  }
  result.key_pem = SecretString(detail::bioText(key.get()));
  return result;
}

// Expects unencrypted PEM, since no passphrase callback is given.
Result<PkeyPtr> readKey(std::string_view pem) {
  detail::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    return fail(Error::fromOpenSSL("read issuer key"));
  }
  return key;
}

}  // namespace

Result<Certificate> certificateFromPem(std::string_view pem) {
  detail::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // PEM_read_bio_X509 skips any text before the first certificate block.
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    return fail(Error::fromOpenSSL("read certificate"));
  }
  // If a second read from the same BIO succeeds, the text held another block, and the input is
  // refused.
  if (X509Ptr second(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)); second) {
    return fail(Error::plain("more than one certificate"));
  }
  ERR_clear_error();  // the failed search for a second block
  return finish(cert.get(), nullptr);
}

Result<Certificate> createCertificateAuthority(const CertificateAuthorityOptions& options) {
  auto key = generateKey(options.key_type);
  if (!key) {
    return fail(key.error());
  }
  auto cert = newCertificate(key->get(), options.common_name,
                             validity(options.not_before, options.not_after));
  if (!cert) {
    return fail(cert.error());
  }
  X509* self = cert->get();
  // Self-signed: the issuer name is a copy of the certificate's own subject.
  if (X509_set_issuer_name(self, X509_get_subject_name(self)) != 1) {
    return fail(Error::fromOpenSSL("set certificate issuer"));
  }

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject in the context, so "hash" takes the identifier from
  // its own public key.
  X509V3_set_ctx(&context, self, self, nullptr, nullptr, 0);
  // Each step runs only while the previous ones succeeded, so the first error is the one returned.
  // Turning basic_constraints or key_usage off skips that extension but the chain goes on; the
  // subject key identifier and signature are always added.
  Status done = {};
  if (options.basic_constraints) {
    done = addExtension(self, &context, NID_basic_constraints,
                        options.basic_constraints_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  }
  if (done && options.key_usage) {
    done = addExtension(
        self, &context, NID_key_usage,
        options.key_usage_cert_sign ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  }
  if (done) {
    done = addExtension(self, &context, NID_subject_key_identifier, "hash");
  }
  if (done) {
    done = signCertificate(self, key->get());
  }
  if (!done) {
    return fail(done.error());
  }
  return finish(self, key->get());
}

Result<Certificate> issueCertificate(const Certificate& issuer,
                                     const LeafCertificateOptions& options) {
  // The issuer is rebuilt from its PEM text. An issuer without key_pem fails at readKey with "read
  // issuer key".
  detail::BioPtr issuer_pem(
      BIO_new_mem_buf(issuer.pem.data(), static_cast<int>(issuer.pem.size())));
  X509Ptr issuer_cert(issuer_pem ? PEM_read_bio_X509(issuer_pem.get(), nullptr, nullptr, nullptr)
                                 : nullptr);
  if (!issuer_cert) {
    return fail(Error::fromOpenSSL("read issuer certificate"));
  }
  auto issuer_key = readKey(issuer.key_pem.view());
  if (!issuer_key) {
    return fail(issuer_key.error());
  }
  auto key = generateKey(options.key_type);
  if (!key) {
    return fail(key.error());
  }
  auto cert = newCertificate(key->get(), options.common_name,
                             validity(options.not_before, options.not_after));
  if (!cert) {
    return fail(cert.error());
  }
  X509* leaf = cert->get();
  if (X509_set_issuer_name(leaf, X509_get_subject_name(issuer_cert.get())) != 1) {
    return fail(Error::fromOpenSSL("set certificate issuer"));
  }

  // Example: both flags give "serverAuth,clientAuth", one flag gives that name alone, and neither
  // flag means no extended key usage extension is added.
  std::string usages;
  if (options.server_auth) {
    usages = "serverAuth";
  }
  if (options.client_auth) {
    usages += usages.empty() ? "clientAuth" : ",clientAuth";
  }

  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // "keyid:always" takes the authority key identifier from the issuer certificate placed in this
  // context.
  X509V3_set_ctx(&context, issuer_cert.get(), leaf, nullptr, nullptr, 0);
  Status done = addExtension(leaf, &context, NID_basic_constraints, "critical,CA:FALSE");
  if (done) {
    done = addExtension(leaf, &context, NID_key_usage, "critical,digitalSignature");
  }
  if (done && !usages.empty()) {
    done = addExtension(leaf, &context, NID_ext_key_usage, usages.c_str());
  }
  if (done) {
    done = addExtension(leaf, &context, NID_subject_key_identifier, "hash");
  }
  if (done) {
    done = addExtension(leaf, &context, NID_authority_key_identifier, "keyid:always");
  }
  if (done) {
    done = addAlternativeNames(leaf, options);
  }
  if (done) {
    // The leaf is signed with the issuer's key, but finish records the leaf's own new key as
    // key_pem.
    done = signCertificate(leaf, issuer_key->get());
  }
  if (!done) {
    return fail(done.error());
  }
  return finish(leaf, key->get());
}

}  // namespace veraro::testbed
