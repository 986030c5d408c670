// Enrollment against an in-test enrollment server over loopback TLS that
// issues real certificates from the request's CSR.

#include "gateway/enrollment.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/access.hpp"
#include "access/load_config.hpp"
#include "base/json.hpp"
#include "config/login.hpp"
#include "config/secrets.hpp"
#include "fakes/fake_password_crypt.hpp"
#include "gateway/open_account.hpp"
#include "signing/access.hpp"
#include "signing/keys.hpp"
#include "unit/config/config_fixture.hpp"
#include "unit/net/net_fixture.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;

struct Pem {
  static std::string of(X509* cert) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(out, &mem);
    std::string text(mem->data, mem->length);
    BIO_free(out);
    return text;
  }
  static std::string publicKey(EVP_PKEY* key) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(out, key);
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(out, &mem);
    std::string text(mem->data, mem->length);
    BIO_free(out);
    return text;
  }
};

// How the server issues or answers; each field a way to misbehave.
struct Issue {
  unsigned status = 200;
  std::string extended_usage = "clientAuth";
  bool ca = false;
  std::chrono::seconds not_before = -60s;
  std::chrono::seconds not_after = 24h;
  bool other_key = false;          // certify a key other than the CSR's
  bool other_common_name = false;  // CN differs from device_id
  std::string session = std::string(43, 's');
  std::string email = "user@example.com";
  std::string extra_member;  // a member the reply record does not have
};

// The enrollment server: CA-signed certificates with CN = device id.
class EnrollmentServer {
 public:
  EnrollmentServer() {
    testbed::CertificateAuthorityOptions options;
    options.common_name = "Enrollment CA";
    ca_ = *testbed::createCertificateAuthority(options);
    server_ = net::testing::startServer(
        [this](const testbed::HttpServerRequest& request) { return handle(request); });
  }

  // Back to a well-behaved server, then `change` applied.
  void set(const std::function<void(Issue&)>& change = {}) {
    std::lock_guard lock(mu_);
    issue_ = Issue{};
    if (change) {
      change(issue_);
    }
  }
  void setStatus(unsigned status) {
    set([status](Issue& issue) { issue.status = status; });
  }
  [[nodiscard]] std::vector<json::Value> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  [[nodiscard]] std::vector<net::HttpHeaders> headers() const {
    std::lock_guard lock(mu_);
    return headers_;
  }
  // The public keys the CSRs carried, in order.
  [[nodiscard]] std::vector<std::string> csrKeys() const {
    std::lock_guard lock(mu_);
    return csr_keys_;
  }
  [[nodiscard]] std::string url() const { return "https://" + server_->authority(); }

 private:
  testbed::HttpServerReply handle(const testbed::HttpServerRequest& request) {
    std::lock_guard lock(mu_);
    if (request.method != "POST" || request.target != "/v1/enroll") {
      return net::testing::text("", 404);
    }
    const std::string* type = request.header("Content-Type");
    EXPECT_TRUE(type != nullptr && *type == "application/json");
    EXPECT_EQ(request.header("Authorization"), nullptr);
    auto body = json::Value::parse(request.body);
    requests_.push_back(body);
    headers_.push_back(request.headers);
    csr_keys_.push_back(csrPublicKey(body["csr"].get<std::string>()));
    if (issue_.status == 302) {
      testbed::HttpServerReply reply = net::testing::text("", 302);
      reply.headers = {{"Location", url() + "/v1/enroll"}};
      return reply;
    }
    if (issue_.status != 200) {
      return net::testing::text("{}", issue_.status);
    }
    std::string certificate = issueFrom(body["csr"].get<std::string>());
    json::Value reply{{"device_id", "device-42"}, {"certificate", certificate}};
    if (!issue_.session.empty()) {
      reply["identity_session"] = issue_.session;
    }
    reply["email"] = issue_.email;
    if (!issue_.extra_member.empty()) {
      reply[issue_.extra_member] = "x";
    }
    return net::testing::text(reply.dump());
  }

  static std::string csrPublicKey(const std::string& csr_pem) {
    BIO* in = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    X509_REQ* csr = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    std::string key = csr != nullptr ? Pem::publicKey(X509_REQ_get0_pubkey(csr)) : "";
    X509_REQ_free(csr);
    return key;
  }

  std::string issueFrom(const std::string& csr_pem) {
    BIO* in = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
    X509_REQ* csr = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    EXPECT_NE(csr, nullptr);
    EVP_PKEY* csr_key = X509_REQ_get0_pubkey(csr);
    EXPECT_EQ(X509_REQ_verify(csr, csr_key), 1);
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(csr)), 0);

    BIO* ca_in = BIO_new_mem_buf(ca_.key_pem.view().data(), static_cast<int>(ca_.key_pem.size()));
    EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(ca_in, nullptr, nullptr, nullptr);
    BIO_free(ca_in);
    BIO* ca_cert_in = BIO_new_mem_buf(ca_.pem.data(), static_cast<int>(ca_.pem.size()));
    X509* ca_cert = PEM_read_bio_X509(ca_cert_in, nullptr, nullptr, nullptr);
    BIO_free(ca_cert_in);
    EVP_PKEY* other =
        issue_.other_key ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256") : nullptr;

    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial_);
    X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(
                                   issue_.other_common_name ? "device-43" : "device-42"),
                               -1, -1, 0);
    X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(issue_.not_before.count()));
    X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(issue_.not_after.count()));
    X509_set_pubkey(cert, other != nullptr ? other : csr_key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, ca_cert, cert, nullptr, nullptr, 0);
    const std::string constraints = issue_.ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    for (auto [nid, value] : {std::pair{NID_basic_constraints, constraints},
                              std::pair{NID_ext_key_usage, issue_.extended_usage}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    EXPECT_GT(X509_sign(cert, ca_key, EVP_sha256()), 0);
    std::string pem = Pem::of(cert) + ca_.pem;
    X509_free(cert);
    X509_free(ca_cert);
    EVP_PKEY_free(other);
    EVP_PKEY_free(ca_key);
    X509_REQ_free(csr);
    return pem;
  }

  testbed::Certificate ca_;
  std::unique_ptr<testbed::HttpServer> server_;
  mutable std::mutex mu_;
  Issue issue_;
  long serial_ = 0;
  std::vector<json::Value> requests_;
  std::vector<net::HttpHeaders> headers_;
  std::vector<std::string> csr_keys_;
};

constexpr std::string_view kAccount = "alice";
const SecretString kToken("kiv:token-value");

class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AccessTrust::fromBuild().public_key != testbed::kDevelopmentPublicKey) {
      GTEST_SKIP() << "built with another access key";
    }
    writeSignedConfig();
  }

  // How the profile has the enrollment server verified.
  enum class ServerTrust { ProfileCA, SystemStore };

  // A signed profile naming the gateway, this enrollment server and `ca`
  // (the server's CA unless told), and a configuration that matches it.
  void writeSignedConfig(const testbed::Certificate& ca = net::testing::TestPki::get().server_ca,
                         ServerTrust trust = ServerTrust::ProfileCA) {
    const bool system_trust = trust == ServerTrust::SystemStore;
    auto profile = testbed::sampleAccessProfile(ca);
    profile.gateway = "https://127.0.0.1:9";
    profile.enrollment = server_.url();
    profile.enrollment_system_trust = system_trust;
    auto key = testbed::SigningKey::development();
    ASSERT_TRUE(key);
    auto signed_profile = testbed::signAccessEnvelope(*key, testbed::kDevelopmentKeyId,
                                                      *testbed::accessProfilePayload(profile));
    ASSERT_TRUE(signed_profile);
    std::ofstream(dir_.path() / "access.json", std::ios::trunc) << *signed_profile;
    std::ofstream(dir_.path() / "ca.pem", std::ios::trunc) << ca.pem;

    config_ = test::validConfigJson();
    config_["access_file"] = "access.json";
    config_["identity_issuer"] = profile.identity_issuer;
    config_["endpoint"] = profile.gateway;
    config_["enrollment_endpoint"] = profile.enrollment;
    config_["enrollment_system_trust"] = system_trust;
    config_["connection_mode"] = "vpn";
    config_["driver_backend"] = "wintun";
    writeConfigJson();
  }

  void writeConfigJson() { dir_.write(config_.dump(2)); }

  Result<Config> enroll(std::string_view account = kAccount, const SecretString& password = kToken,
                        const AccessTrust& trust = AccessTrust::fromBuild()) {
    std::unique_lock lock(configurationLock());
    return ensureDeviceCredential(lock, Context::background(), dir_.file(), account, password,
                                  crypt_, trust);
  }

  [[nodiscard]] Config stored() const { return *decodeConfigFile(dir_.file()); }
  [[nodiscard]] Config loaded() const { return *loadConfig(dir_.file()); }

  test::ConfigDir dir_;
  EnrollmentServer server_;
  json::Value config_;
  testing::FakePasswordCrypt crypt_;
};

TEST_F(EnrollmentTest, NewIdentityAccountIsEnrolledAndStoredProtected) {
  auto config = enroll();
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->account, kAccount);
  EXPECT_EQ(config->identity_email, "user@example.com");

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["account"], "alice");
  EXPECT_EQ(requests[0]["access_token"], "token-value");
  EXPECT_FALSE(requests[0].contains("password"));
  // Beyond the body's type no header of the client's own: no product
  // User-Agent, no Accept, no token.
  const std::vector<net::HttpHeaders> headers = server_.headers();
  std::vector<std::string> names;
  for (const net::HttpHeader& header : headers.at(0)) {
    std::string name = header.name;
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));

  const Config file = stored();
  EXPECT_EQ(file.identity_email, "user@example.com");
  const DeviceCredential& credential = file.devices.at("alice");
  EXPECT_TRUE(credential.certificate.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(config->devices.at("alice").certificate, credential.certificate);
  const Config validated = loaded();
  auto session = unprotectPassword(crypt_, credential.encrypted_session,
                                   deviceSessionContext(validated, kAccount));
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->view(), std::string(43, 's'));
  // Each secret opens only under its own context.
  EXPECT_FALSE(unprotectPassword(crypt_, credential.encrypted_session,
                                 deviceKeyContext(validated, kAccount)));
  auto key = devicePrivateKey(kAccount, credential, validated, crypt_);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(key->view().starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_FALSE(devicePrivateKey("bob", credential, validated, crypt_));

  // Identity accounts enrol again at every call, with the same key.
  ASSERT_TRUE(enroll());
  auto keys = server_.csrKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
}

TEST_F(EnrollmentTest, KeyIsStoredBeforeTheRequestAndReusedAfterAFailure) {
  server_.setStatus(503);
  auto failed = enroll();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().firstCode(), Code::Unavailable);
  const DeviceCredential first = stored().devices.at("alice");
  EXPECT_FALSE(first.encrypted_key.empty());
  EXPECT_TRUE(first.certificate.empty());
  EXPECT_TRUE(first.encrypted_session.empty());

  server_.set();
  ASSERT_TRUE(enroll());
  EXPECT_EQ(stored().devices.at("alice").encrypted_key, first.encrypted_key);
  auto keys = server_.csrKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
}

TEST_F(EnrollmentTest, StatusesMapToErrorsAndWriteNothingButTheKey) {
  const std::vector<std::pair<unsigned, Code>> cases = {
      {401, Code::Auth},        {402, Code::Quota},       {403, Code::Denied},
      {429, Code::Denied},      {404, Code::NoRelease},   {409, Code::DeviceLimit},
      {500, Code::Unavailable}, {503, Code::Unavailable}, {302, Code::Unavailable},
      {201, Code::Unavailable}};
  for (auto [status, code] : cases) {
    server_.setStatus(status);
    auto result = enroll();
    ASSERT_FALSE(result) << status;
    EXPECT_EQ(result.error().firstCode(), code) << status << ": " << result.error().text();
    EXPECT_TRUE(stored().devices.at("alice").certificate.empty()) << status;
  }
}

TEST_F(EnrollmentTest, RepliesThatFailTheirChecksStoreNothingNew) {
  struct Case {
    const char* name;
    std::function<void(Issue&)> change;
    Code code;
  };
  const std::vector<Case> cases = {
      {"other key", [](Issue& i) { i.other_key = true; }, Code::Trust},
      {"server auth too", [](Issue& i) { i.extended_usage = "clientAuth,serverAuth"; },
       Code::Trust},
      {"server auth only", [](Issue& i) { i.extended_usage = "serverAuth"; }, Code::Trust},
      {"authority", [](Issue& i) { i.ca = true; }, Code::Trust},
      {"common name", [](Issue& i) { i.other_common_name = true; }, Code::Trust},
      {"26 hours", [](Issue& i) { i.not_after = 26h; }, Code::Trust},
      {"4 minutes left", [](Issue& i) { i.not_after = 4min; }, Code::Trust},
      {"not yet valid", [](Issue& i) { i.not_before = 120s; }, Code::Trust},
      {"session of 42", [](Issue& i) { i.session = std::string(42, 's'); }, Code::Auth},
      {"session of 44", [](Issue& i) { i.session = std::string(44, 's'); }, Code::Auth},
      {"no session", [](Issue& i) { i.session = ""; }, Code::Auth},
      {"no e-mail", [](Issue& i) { i.email = ""; }, Code::Auth},
      {"unknown member", [](Issue& i) { i.extra_member = "role"; }, Code::Config},
  };
  for (const auto& c : cases) {
    server_.set(c.change);
    auto result = enroll();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().firstCode(), c.code) << c.name << ": " << result.error().text();
    const Config file = stored();
    EXPECT_TRUE(file.devices.at("alice").certificate.empty()) << c.name;
    EXPECT_TRUE(file.identity_email.empty()) << c.name;
  }
  server_.set();
  EXPECT_TRUE(enroll());
}

TEST_F(EnrollmentTest, ThirtyThreeDevicesAreRefused) {
  ASSERT_TRUE(enroll());  // a real credential among the 32
  for (int i = 0; i < 31; ++i) {
    config_["devices"]["other-" + std::to_string(i)] = {{"encrypted_key", "dpapi-v1:AAAA"}};
  }
  config_["devices"]["alice"] = {{"encrypted_key", stored().devices.at("alice").encrypted_key}};
  writeConfigJson();
  const std::string before = dir_.read();

  auto refused = enroll("bob");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().firstCode(), Code::DeviceLimit);
  EXPECT_EQ(dir_.read(), before);
  EXPECT_TRUE(enroll("alice"));
}

TEST_F(EnrollmentTest, SignInInputsAreCheckedBeforeTheFileIsRead) {
  EXPECT_TRUE(enroll(std::string(64, 'a')));
  const std::string before = dir_.read();
  const std::vector<std::pair<std::string, SecretString>> refused = {
      {std::string(65, 'a'), kToken},
      {"", kToken},
      {"carol", SecretString("plain-password")},
      {"carol", SecretString("kiv:" + std::string(4097, 't'))},
  };
  for (const auto& [account, password] : refused) {
    auto result = enroll(account, password);
    ASSERT_FALSE(result) << account.size();
    EXPECT_EQ(result.error().firstCode(), Code::Auth);
  }
  EXPECT_EQ(dir_.read(), before);
}

TEST_F(EnrollmentTest, PlainPasswordIsSentAsPasswordAndNeedsNoSession) {
  auto key = generateDeviceKey();
  ASSERT_TRUE(key);
  server_.set([](Issue& issue) {
    issue.session.clear();
    issue.email.clear();
  });
  auto identity = requestEnrollmentIdentity(Context::background(), kAccount,
                                            SecretString("plain password"), *key, loaded());
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_TRUE(identity->identity_session.empty());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["password"], "plain password");
  EXPECT_FALSE(requests[0].contains("access_token"));

  auto not_a_key = requestEnrollmentIdentity(Context::background(), kAccount, kToken,
                                             SecretString("no key here"), loaded());
  ASSERT_FALSE(not_a_key);
  EXPECT_EQ(not_a_key.error().firstCode(), Code::Config);
}

// The exchange sets up its TLS as every gateway connection does: the profile
// is verified again at that moment and must name this enrollment server,
// whose certificate must come from the profile's CA, or from the system
// store when the profile says so. Nothing reaches a server that fails.
TEST_F(EnrollmentTest, TheExchangeTrustsOnlyTheServerTheProfileNames) {
  auto key = generateDeviceKey();
  ASSERT_TRUE(key);
  const auto& pki = net::testing::TestPki::get();
  const std::string port = server_.url().substr(server_.url().rfind(':'));
  struct Case {
    const char* name;
    std::function<void()> before_load;
    std::function<void(Config&)> after_load;
    Code code;
  };
  const std::vector<Case> cases = {
      {"a profile of another CA", [&] { writeSignedConfig(pki.other_ca); }, {}, Code::Unavailable},
      {"system trust in the profile",
       [&] { writeSignedConfig(pki.server_ca, ServerTrust::SystemStore); },
       {},
       Code::Unavailable},
      {"an enrollment URL the profile does not name",
       {},
       [&](Config& config) { config.enrollment_endpoint = "https://localhost" + port; },
       Code::Trust},
      {"a profile damaged since the load",
       {},
       [&](Config&) { std::ofstream(dir_.path() / "access.json", std::ios::trunc) << "{}"; },
       Code::Trust},
  };
  for (const auto& c : cases) {
    writeSignedConfig();
    if (c.before_load) {
      c.before_load();
    }
    Config config = loaded();
    if (c.after_load) {
      c.after_load(config);
    }
    auto result = requestEnrollmentIdentity(Context::background(), kAccount, kToken, *key, config);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().firstCode(), c.code) << c.name << ": " << result.error().text();
  }
  EXPECT_TRUE(server_.requests().empty());
  writeSignedConfig();
  EXPECT_TRUE(requestEnrollmentIdentity(Context::background(), kAccount, kToken, *key, loaded()));
}

TEST_F(EnrollmentTest, openAccountBuildsTheClientOnTheEnrolledDevice) {
  ClientEnvironment env;
  env.crypt = std::make_shared<testing::FakePasswordCrypt>();
  auto opened = openAccount(Context::background(), dir_.file(), kAccount, kToken, env);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->client) << opened->client.error().text();
  EXPECT_NE(*opened->client, nullptr);
  EXPECT_EQ(opened->config.account, kAccount);
  EXPECT_EQ(opened->config.identity_email, "user@example.com");
  EXPECT_FALSE(opened->config.devices.at("alice").certificate.empty());

  server_.setStatus(409);
  auto refused = openAccount(Context::background(), dir_.file(), kAccount, kToken, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().firstCode(), Code::DeviceLimit);
}

// A failure to build the client still returns the configuration the
// credential step completed, and nothing else in this process may update the
// file until the client is built on it.
TEST_F(EnrollmentTest, openAccountHoldsTheConfigurationLockUntilTheClientIsBuilt) {
  ClientEnvironment env;
  env.crypt = std::make_shared<testing::FakePasswordCrypt>();
  bool lockedMeanwhile = false;
  env.device_private_key = [&](const Config&, std::string_view) -> Result<SecretString> {
    std::thread([&] {
      if (configurationLock().try_lock()) {
        configurationLock().unlock();
      } else {
        lockedMeanwhile = true;
      }
    }).join();
    return fail(Code::Config, "device key unavailable");
  };
  auto opened = openAccount(Context::background(), dir_.file(), kAccount, kToken, env);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(lockedMeanwhile);
  ASSERT_FALSE(opened->client);
  EXPECT_EQ(opened->client.error().firstCode(), Code::Config);
  EXPECT_EQ(opened->config.account, kAccount);
  EXPECT_EQ(opened->config.identity_email, "user@example.com");
  EXPECT_EQ(opened->config.devices.at("alice").certificate,
            stored().devices.at("alice").certificate);
}

// Test installations (legacy sign-in, loopback servers, no profile): the
// stored certificate is used while it has more than 5 minutes left; then the
// account enrols again with the same key.
TEST_F(EnrollmentTest, LegacyLoginEnrolsAgainOnlyWhenTheCertificateRunsOut) {
  config_ = test::validConfigJson();
  config_["endpoint"] = "https://127.0.0.1:9";
  config_["enrollment_endpoint"] = server_.url();
  config_["allow_legacy_test_login"] = true;
  writeConfigJson();
  const SecretString password("plain password");
  const AccessTrust unsigned_build{};  // a build without an access channel
  auto first = enroll(kAccount, password, unsigned_build);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(stored().devices.at("alice").encrypted_session.empty());

  struct Case {
    const char* name;
    std::chrono::seconds left;
    bool enrols;
  };
  const std::vector<Case> cases = {{"an hour left", 1h, false}, {"4 minutes left", 4min, true}};
  for (const auto& c : cases) {
    testbed::LeafCertificateOptions options;
    options.client_auth = true;
    options.not_after = std::chrono::system_clock::now() + c.left;
    auto planted = testbed::issueCertificate(net::testing::TestPki::get().client_ca, options);
    ASSERT_TRUE(planted) << c.name;
    json::Value file = json::Value::parse(dir_.read());
    file["devices"]["alice"]["certificate"] = planted->pem;
    dir_.write(file.dump(2));
    const std::size_t before = server_.requests().size();

    auto result = enroll(kAccount, password, unsigned_build);
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_EQ(server_.requests().size(), before + (c.enrols ? 1 : 0)) << c.name;
    const std::string now_stored = stored().devices.at("alice").certificate;
    EXPECT_EQ(now_stored == planted->pem, !c.enrols) << c.name;
    EXPECT_EQ(result->devices.at("alice").certificate, now_stored) << c.name;
  }
  auto keys = server_.csrKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]);
}

// Without a profile the server is checked against the CA file, or against
// the system store when none is named or system trust is asked for (the
// test CA is in neither store).
TEST_F(EnrollmentTest, WithoutAProfileTheCAFileOrTheSystemStoreIsTrusted) {
  auto key = generateDeviceKey();
  ASSERT_TRUE(key);
  const auto& pki = net::testing::TestPki::get();
  std::ofstream(dir_.path() / "other.pem") << pki.other_ca.pem;
  struct Case {
    const char* name;
    std::string ca_file;
    bool system_trust;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"the server's CA file", "ca.pem", false, true},
      {"another CA file", "other.pem", false, false},
      {"no CA file", "", false, false},
      {"system trust beside the server's CA file", "ca.pem", true, false},
  };
  for (const auto& c : cases) {
    Config config;
    config.endpoint = "https://127.0.0.1:9";
    config.enrollment_endpoint = server_.url();
    config.ca_file = c.ca_file.empty() ? "" : (dir_.path() / c.ca_file).string();
    config.enrollment_system_trust = c.system_trust;
    auto result = requestEnrollmentIdentity(Context::background(), kAccount, kToken, *key, config,
                                            AccessTrust{});
    EXPECT_EQ(result.has_value(), c.trusted)
        << c.name << ": " << (result ? "" : result.error().text());
    if (!c.trusted && !result) {
      EXPECT_EQ(result.error().firstCode(), Code::Unavailable) << c.name;
    }
  }
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace veraro
