/*
 * Enrolls a device for an account. A P-256 key is generated and stored encrypted in the
 * configuration, then used to sign a CSR that is posted over HTTPS to the enrollment server with
 * the password or identity access token. The certificate in the reply is checked against the key,
 * the device id, CA status, key usage and a validity window before it is kept.
 * ensureDeviceCredential drives this under the configuration lock: it validates the file, adds a
 * key when the account has none, opens that key, and requests a new identity when needed, writing
 * the file after each change.
 */
#include "gateway/enrollment.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "access/load_config.hpp"
#include "base/json.hpp"
#include "base/openssl_ptr.hpp"
#include "config/login.hpp"
#include "config/secrets.hpp"
#include "gateway/gateway_session.hpp"
#include "gateway/status_codes.hpp"
#include "net/http.hpp"
#include "net/tls.hpp"

namespace veraro {
namespace {

using Pkcs8Ptr = OpenSSLPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using EkuPtr = OpenSSLPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using TimePtr = OpenSSLPtr<ASN1_TIME, ASN1_TIME_free>;

// Least time a certificate must have left (five minutes); both the check of a fresh certificate
// and the test of a stored one use it.
constexpr long kMinRemainingSeconds = 300;
// Upper bound on remaining validity (25 hours); a certificate with 90001 seconds left is refused
// as too long-lived.
constexpr long kMaxValiditySeconds = 90000;

// The memory BIO reads the caller's bytes in place rather than copying them, so the text must
// outlive the returned BIO; a null BIO means allocation failed.
BioPtr readBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The text a memory BIO holds; for a secure-memory BIO the copy is the
// caller's to zero.
std::string bioText(BIO* bio) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  // When BIO_get_mem_ptr yields no buffer, the result is an empty string.
  return mem == nullptr ? std::string() : std::string(mem->data, mem->length);
}

// The first PEM block of `pem`, parsed as PKCS#8; an EC key on P-256 only.
Result<PkeyPtr> parseDeviceKey(const SecretString& pem) {
  BioPtr bio = readBio(pem.view());
  if (!bio) {
    return fail(Code::Config, "device key: out of memory");
  }
  // Only the first PEM block is read; any further blocks in the text are ignored.
  Pkcs8Ptr info(PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr));
  if (!info) {
    return std::unexpected(
        Error(Code::Config, "device key").wrap(Error::fromOpenSSL("read PKCS#8")));
  }
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) {
    return std::unexpected(
        Error(Code::Config, "device key").wrap(Error::fromOpenSSL("decode PKCS#8")));
  }
  // The curve name goes into a fixed 64-byte buffer, and length gives its size, so the comparison
  // does not rely on a terminator.
  char group[64] = {};
  std::size_t length = 0;
  // A non-EC key, a failed name lookup, or any curve other than prime256v1 (OpenSSL's name for
  // P-256) is a configuration error.
  if (EVP_PKEY_is_a(key.get(), "EC") != 1 ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof group, &length) != 1 ||
      std::string_view(group, length) != "prime256v1") {
    return fail(Code::Config, "device key is not an ECDSA P-256 key");
  }
  return key;
}

// Builds a version-1 PKCS#10 request that holds the device public key and is signed with that key
// using SHA-256, and returns it as PEM; any failed step is reported as one OpenSSL error.
Result<std::string> certificateRequest(EVP_PKEY* key) {
  X509ReqPtr req(X509_REQ_new());
  BioPtr out(BIO_new(BIO_s_mem()));
  // The subject stays the empty name X509_REQ_new starts with.
  if (!req || !out || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0 ||
      PEM_write_bio_X509_REQ(out.get(), req.get()) != 1) {
    return std::unexpected(Error::fromOpenSSL("create certificate request"));
  }
  return bioText(out.get());
}

Error trustError(std::string detail) {
  return Error(Code::Trust, "enrollment certificate: " + std::move(detail));
}

// Returns the first common-name entry of the subject as UTF-8, or empty when there is none or the
// conversion fails; an empty result never matches, because checkCertificate refuses an empty
// device id first.
std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) {
    return {};
  }
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) {
    return {};
  }
  // The length comes from ASN1_STRING_to_UTF8, so the copy does not rely on a terminator; the
  // OpenSSL buffer is freed right after the copy.
  std::string name(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

// True only when an extended key usage extension exists and lists exactly one purpose, clientAuth;
// a missing extension, serverAuth alongside it, or any extra purpose gives false.
bool onlyClientAuth(X509* cert) {
  int critical = 0;
  EkuPtr usage(static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)));
  return usage && sk_ASN1_OBJECT_num(usage.get()) == 1 &&
         OBJ_obj2nid(sk_ASN1_OBJECT_value(usage.get(), 0)) == NID_client_auth;
}

// Seconds from now to `when` (negative when it lies in the past).
std::optional<long> secondsFromNow(const ASN1_TIME* when) {
  // ASN1_TIME_diff reports the gap as whole days plus leftover seconds, e.g. 1 day and 3600
  // seconds gives 86400 + 3600 = 90000; failing to build now or to compare gives no value, which
  // callers treat as a failed check.
  TimePtr now(ASN1_TIME_set(nullptr, std::time(nullptr)));
  int days = 0;
  int seconds = 0;
  if (!now || ASN1_TIME_diff(&days, &seconds, now.get(), when) != 1) {
    return std::nullopt;
  }
  return static_cast<long>(days) * 86400 + seconds;
}

// Loads the first certificate of a PEM text, or nullptr.
X509Ptr firstCertificate(std::string_view pem) {
  BioPtr bio = readBio(pem);
  // A null BIO and unparsable PEM both give a null pointer.
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The leaf checks, in order; the chain is for the gateway to verify.
Status checkCertificate(const std::string& certificate, EVP_PKEY* key,
                        const std::string& device_id) {
  X509Ptr leaf = firstCertificate(certificate);
  if (!leaf) {
    return std::unexpected(trustError("does not parse"));
  }
  // The leaf must carry exactly the device key's public key, so a certificate issued for some
  // other request is refused.
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key) != 1) {
    return std::unexpected(trustError("not issued for the device key"));
  }
  if (device_id.empty() || commonName(leaf.get()) != device_id) {
    return std::unexpected(trustError("common name is not the device id"));
  }
  // X509_check_ca answers nonzero for any certificate OpenSSL considers usable as a CA, so only 0
  // passes.
  if (X509_check_ca(leaf.get()) != 0) {
    return std::unexpected(trustError("is a certificate authority"));
  }
  if (!onlyClientAuth(leaf.get())) {
    return std::unexpected(trustError("extended key usage is not client authentication alone"));
  }
  auto begins = secondsFromNow(X509_get0_notBefore(leaf.get()));
  auto ends = secondsFromNow(X509_get0_notAfter(leaf.get()));
  // notBefore must be now or earlier, so begins must be zero or negative; an unreadable time
  // counts as not yet valid.
  if (!begins || *begins > 0) {
    return std::unexpected(trustError("not valid yet"));
  }
  // With 300 seconds or fewer left the certificate is refused; 301 seconds passes this check.
  if (!ends || *ends <= kMinRemainingSeconds) {
    return std::unexpected(trustError("expires within 5 minutes"));
  }
  // Together with the check above, an accepted certificate has between 301 and 90000 seconds of
  // validity left.
  if (*ends > kMaxValiditySeconds) {
    return std::unexpected(trustError("valid for more than 25 hours"));
  }
  return {};
}

// The gateway TLS setup aimed at the enrollment server: with a signed
// profile it is verified again now and must name this URL as its enrollment
// server, which is then checked against the profile's CA or, when the
// profile says so, the system store; without one, against the CA file
// unless system trust is asked for or none is named. No client certificate
// is offered, as nothing names one.
Result<std::shared_ptr<const net::TLSClientConfig>> enrollmentTLS(const Config& config,
                                                                  const AccessTrust& trust) {
  // A copy of the configuration aimed at the enrollment URL; clearing the client cert and key
  // files means no client certificate is offered, and the account and devices are dropped from the
  // copy handed to tlsConfig.
  Config enrollment = config;
  enrollment.endpoint = config.enrollment_endpoint;
  enrollment.cert_file.clear();
  enrollment.key_file.clear();
  enrollment.account.clear();
  enrollment.devices.clear();
  if (enrollment.enrollment_system_trust) {
    enrollment.ca_file.clear();
  }
  ClientEnvironment env;
  env.trust = trust;
  return tlsConfig(enrollment, env);
}

// Maps the HTTP status to an error code through gatewayStatusCode for the enrollment request kind,
// and keeps the number in the message.
Error statusError(unsigned status) {
  return Error(gatewayStatusCode(status, GatewayRequest::Enrollment),
               "enrollment server answered " + std::to_string(status));
}

// Fields decoded from the enrollment reply; identity_session and email are marked OmitEmpty and
// the other two are not, and identity_session is a secret that is zeroed if decoding fails.
struct EnrollmentReply {
  std::string identity_session;
  std::string email;
  std::string device_id;
  std::string certificate;

  static constexpr auto kJsonFields = std::make_tuple(
      json::field("identity_session", &EnrollmentReply::identity_session, json::OmitEmpty),
      json::field("email", &EnrollmentReply::email, json::OmitEmpty),
      json::field("device_id", &EnrollmentReply::device_id),
      json::field("certificate", &EnrollmentReply::certificate));
};

// A password starting with kIdentityTokenPrefix is an identity access token; the prefix decides
// both the request field and whether ensureDeviceCredential accepts a non-legacy sign-in.
bool carriesAccessToken(const SecretString& password) {
  return password.view().starts_with(kIdentityTokenPrefix);
}

SecretString requestBody(std::string_view account, const std::string& csr,
                         const SecretString& password) {
  json::Value body = json::Value::object();
  body["account"] = std::string(account);
  body["csr"] = csr;
  if (carriesAccessToken(password)) {
    // The prefix is stripped and only the token after it is sent as access_token; a plain password
    // goes into password unchanged.
    body["access_token"] = password.view().substr(kIdentityTokenPrefix.size());
  } else {
    body["password"] = password.view();
  }
  // Serialized into a SecretString because the body carries the password or the token.
  return json::dumpSecret(body);
}

}  // namespace

// The zero separators keep distinct values from joining into the same string, e.g. endpoints "a"
// and "bc" versus "ab" and "c"; storeNewKey and devicePrivateKey both build this from the
// validated configuration, so both see the same endpoints.
std::string deviceKeyContext(const Config& config, std::string_view account) {
  std::string context(kDeviceKeyLabel);
  context += config.endpoint;
  context += '\0';
  context += config.enrollment_endpoint;
  context += '\0';
  context += account;
  return context;
}

// Adding the suffix puts the identity session under a different context from the device key of the
// same account.
std::string deviceSessionContext(const Config& config, std::string_view account) {
  return deviceKeyContext(config, account) + std::string(kIdentitySessionSuffix);
}

Result<SecretString> generateDeviceKey() {
  // The curve requested here is the one parseDeviceKey later insists on; the PEM is written
  // without encryption (null cipher) into secure memory and then copied into a SecretString.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // Secure memory is cleared when freed, so no copy of the DER stays behind.
  BioPtr out(BIO_new(BIO_s_secmem()));
  if (!key || !out ||
      PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return std::unexpected(Error::fromOpenSSL("generate device key"));
  }
  return SecretString(bioText(out.get()));
}

Result<SecretString> devicePrivateKey(std::string_view account, const DeviceCredential& credential,
                                      const Config& config, PasswordCrypt& crypt) {
  auto key = unprotectPassword(crypt, credential.encrypted_key, deviceKeyContext(config, account));
  if (!key) {
    return std::unexpected(Error(Code::Config, "open device key").wrap(key.error()));
  }
  return key;
}

Result<EnrollmentIdentity> requestEnrollmentIdentity(const Context& ctx, std::string_view account,
                                                     const SecretString& password,
                                                     const SecretString& key_pem,
                                                     const Config& config,
                                                     const AccessTrust& trust) {
  // Key, CSR, TLS setup and URL are all prepared in this order, and each failure returns before
  // any network traffic.
  auto key = parseDeviceKey(key_pem);
  if (!key) {
    return std::unexpected(key.error());
  }
  auto csr = certificateRequest(key->get());
  if (!csr) {
    return std::unexpected(csr.error());
  }
  auto tls = enrollmentTLS(config, trust);
  if (!tls) {
    return std::unexpected(tls.error());
  }
  // Only an https URL is accepted, and the text after the scheme becomes the request authority.
  auto url = endpoint(config.enrollment_endpoint);
  if (!url) {
    return std::unexpected(url.error());
  }
  constexpr std::string_view kScheme = "https://";
  if (!url->starts_with(kScheme)) {
    return fail(Code::Config, "enrollment_endpoint is not https");
  }

  net::HttpTransportSettings settings;
  settings.tls = std::move(*tls);
  settings.max_response_header_bytes = kEnrollmentHeaderLimit;
  // No idle connections are kept, and closeIdleConnections after the exchange drops whatever the
  // transport still holds from this one request.
  settings.max_idle_connections = 0;
  net::HttpTransport transport(std::move(settings));

  net::HttpRequest request;
  request.method = "POST";
  request.authority = url->substr(kScheme.size());
  request.target = "/v1/enroll";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = requestBody(account, *csr, password);

  // The caller's context is bounded by kEnrollmentTimeout (15 seconds) for the whole round trip.
  const Context bounded = Context::withTimeout(ctx, kEnrollmentTimeout);
  auto response = transport.roundTrip(bounded, request, kEnrollmentReplyLimit);
  transport.closeIdleConnections();
  if (!response) {
    // A transport error whose first code is Config stays a configuration error; every other
    // transport failure becomes Code::Unavailable.
    if (response.error().firstCode() == Code::Config) {
      return std::unexpected(Error(Code::Config, "enrollment request").wrap(response.error()));
    }
    return std::unexpected(Error(Code::Unavailable, "enrollment").wrap(response.error()));
  }
  // The status is checked before the size limit, so a non-200 reply is reported by its status even
  // when its body was cut off.
  if (response->status != 200) {
    return std::unexpected(statusError(response->status));
  }
  // The 16384 in the message is kEnrollmentReplyLimit.
  if (response->body_over_limit) {
    return fail(Code::Config, "enrollment reply over 16384 bytes");
  }
  EnrollmentReply reply;
  if (auto decoded =
          json::decodeJSON(std::string_view(response->body.view()), kEnrollmentReplyLimit, reply);
      !decoded) {
    // A partly decoded reply may already hold the identity session, so it is wiped before
    // returning.
    secureZero(reply.identity_session);
    return std::unexpected(Error(Code::Config, "enrollment reply").wrap(decoded.error()));
  }
  EnrollmentIdentity identity{std::move(reply.certificate),
                              SecretString(std::move(reply.identity_session)),
                              std::move(reply.email)};
  // Token sign-ins must bring back a 43-byte identity session and an e-mail; password sign-ins
  // skip this check.
  if (carriesAccessToken(password) &&
      (identity.identity_session.size() != kIdentitySessionLength || identity.email.empty())) {
    return fail(Code::Auth, "enrollment reply lacks the identity session or e-mail");
  }
  // The certificate is checked last, against the device key and the device id the server returned;
  // the identity is returned only if every leaf check passes.
  if (auto checked = checkCertificate(identity.certificate, key->get(), reply.device_id);
      !checked) {
    return std::unexpected(checked.error());
  }
  return identity;
}

namespace {

// The stored certificate has more than 5 minutes left.
bool certificateCurrent(const std::string& certificate) {
  // Only the first certificate's notAfter is read; unparsable text counts as not current, so
  // enrollment runs again.
  X509Ptr leaf = firstCertificate(certificate);
  if (!leaf) {
    return false;
  }
  auto ends = secondsFromNow(X509_get0_notAfter(leaf.get()));
  return ends && *ends > kMinRemainingSeconds;
}

// Step 7: a new key, stored protected before anything is sent.
Status storeNewKey(const std::filesystem::path& path, Config& stored, const Config& validated,
                   std::string_view account, PasswordCrypt& crypt) {
  // The device limit is checked before any key is generated; only accounts without an entry reach
  // this function.
  if (stored.devices.size() >= kMaxDevices) {
    return fail(Code::DeviceLimit, "32 devices are enrolled in this configuration");
  }
  auto key = generateDeviceKey();
  if (!key) {
    return std::unexpected(key.error());
  }
  // The key is protected under the validated configuration's context, the one devicePrivateKey
  // opens it with, and the plaintext PEM is wiped whether or not protection succeeded.
  auto protectedKey = protectPassword(crypt, key->view(), deviceKeyContext(validated, account));
  key->wipe();
  if (!protectedKey) {
    return std::unexpected(protectedKey.error());
  }
  DeviceCredential credential;
  credential.encrypted_key = std::move(*protectedKey);
  // The file is written before any request, so a failed exchange leaves the account with a stored
  // key to retry with.
  stored.devices[std::string(account)] = std::move(credential);
  return writeConfig(path, stored);
}

}  // namespace

Result<Config> ensureDeviceCredential(const std::unique_lock<std::mutex>& held, const Context& ctx,
                                      const std::filesystem::path& path, std::string_view account,
                                      const SecretString& password, PasswordCrypt& crypt,
                                      const AccessTrust& trust) {
  // The lock must be on the very configurationLock() mutex and currently owned; a lock on another
  // mutex, or one that is deferred or released, is refused.
  if (held.mutex() != &configurationLock() || !held.owns_lock()) {
    return fail(Error::plain("enrollment without the configuration lock"));
  }
  // The validated copy supplies the endpoints and the returned configuration, while the raw file
  // read below is what gets modified and written back.
  auto validated = loadConfig(path, trust);
  if (!validated) {
    return validated;
  }
  const bool legacy = validated->allow_legacy_test_login;
  // Enrollment applies only when an enrollment endpoint is set and no cert_file supplies a client
  // certificate.
  const bool enrolls = !validated->enrollment_endpoint.empty() && validated->cert_file.empty();
  // Outside legacy test login, a sign-in needs an identity access token within kMaxPasswordBytes
  // and a configuration that enrolls; legacy configurations may use a plain password.
  if (!legacy &&
      (!carriesAccessToken(password) || password.size() > kMaxPasswordBytes || !enrolls)) {
    return fail(Code::Auth, "sign-in needs an identity access token and an enrollment server");
  }
  // Only legacy configurations reach here without enrolling; they are returned as validated, with
  // nothing stored.
  if (!enrolls) {
    return validated;
  }
  // The account must be 1 to 64 bytes long and the password 1 to 4100 bytes.
  if (account.empty() || account.size() > kMaxAccountBytes || password.empty() ||
      password.size() > kMaxPasswordBytes) {
    return fail(Code::Auth, "account or password length");
  }

  auto stored = decodeConfigFile(path);
  if (!stored) {
    return std::unexpected(Error(Code::Config, "read configuration").wrap(stored.error()));
  }
  const std::string name(account);
  // The first sign-in for an account creates and stores its key; later sign-ins reuse the stored
  // one.
  if (!stored->devices.contains(name)) {
    if (auto saved = storeNewKey(path, *stored, *validated, account, crypt); !saved) {
      return std::unexpected(saved.error());
    }
  }
  // A copy taken after storeNewKey may have added the entry, so at() finds it either way.
  DeviceCredential credential = stored->devices.at(name);
  auto key = devicePrivateKey(account, credential, *validated, crypt);
  if (!key) {
    return std::unexpected(key.error());
  }

  // Non-legacy sign-ins enroll every time to obtain a fresh identity session; legacy ones enroll
  // only when the stored certificate has 300 seconds or less left.
  if (!legacy || !certificateCurrent(credential.certificate)) {
    auto identity = requestEnrollmentIdentity(ctx, account, password, *key, *validated, trust);
    if (!identity) {
      return std::unexpected(identity.error());
    }
    if (!legacy) {
      // The identity session is stored protected under the session context, and the e-mail is
      // recorded in the stored file.
      auto session = protectPassword(crypt, identity->identity_session.view(),
                                     deviceSessionContext(*validated, account));
      if (!session) {
        return std::unexpected(session.error());
      }
      credential.encrypted_session = std::move(*session);
      stored->identity_email = identity->email;
    }
    credential.certificate = identity->certificate;
    stored->devices[name] = credential;
    // The whole stored file is written with the new certificate and, outside legacy mode, the new
    // session.
    if (auto written = writeConfig(path, *stored); !written) {
      return std::unexpected(written.error());
    }
  }

  // The result is the validated configuration plus the account, and the devices and e-mail from
  // the stored file, including any credential written above.
  Config completed = std::move(*validated);
  completed.account = name;
  completed.devices = stored->devices;
  completed.identity_email = stored->identity_email;
  return completed;
}

}  // namespace veraro
