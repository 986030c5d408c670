/*
 * Starts the testbed identity issuer with its test accounts, a throwaway certificate authority and
 * a client that trusts only that authority, so sign-ins run over real TLS on loopback. One fake
 * clock is shared by the issuer, the client calls and the sign-in settings, so tests can push a
 * sign-in past its time limit without waiting. SetUp must run before signIn, writeSignedConfig or
 * settings, which all read the issuer and client it stores. writeSignedConfig writes a signed
 * access profile naming the issuer, plus a configuration pointing at it, into the fixture's config
 * directory.
 */
#pragma once

// The testbed identity issuer in-process on loopback with real TLS, its
// test accounts, and a signed configuration that names it. Issuer and
// client share one fake clock, which bounds the sign-in.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/access.hpp"
#include "identity/flow.hpp"
#include "identity/identity.hpp"
#include "identity/issuer.hpp"
#include "signing/access.hpp"
#include "signing/keys.hpp"
#include "support/fake_clock.hpp"
#include "unit/config/config_fixture.hpp"

namespace veraro::integration {

inline constexpr std::string_view kIssuerPassword = "correct horse battery";
inline constexpr std::string_view kVerificationCode = "246810";

// Every account shares kIssuerPassword. The sign-in tests expect mfa to need kVerificationCode,
// fresh to be refused as an initial password, blocked to be denied and unverified to fail as a
// login; alice alone signs in with the password only.
inline testbed::IssuerAccountsFile issuerAccounts() {
  testbed::IssuerAccountsFile file;
  const std::string password(kIssuerPassword);
  file.accounts["alice@example.test"] = {password, "alice", "", false, false, true};
  file.accounts["mfa@example.test"] = {password, "",    std::string(kVerificationCode),
                                       false,    false, true};
  file.accounts["fresh@example.test"] = {password, "", "", true, false, true};
  file.accounts["blocked@example.test"] = {password, "", "", false, true, true};
  file.accounts["unverified@example.test"] = {password, "", "", false, false, false};
  return file;
}

class IdentityFixture : public ::testing::Test {
 protected:
  // The authority comes first because the issuer serves TLS with it and the client is built to
  // trust its PEM. Each ASSERT returns from SetUp on failure, leaving issuer_ or client_ empty.
  void SetUp() override {
    testbed::CertificateAuthorityOptions ca_options;
    ca_options.common_name = "Identity Test CA";
    auto ca = testbed::createCertificateAuthority(ca_options);
    ASSERT_TRUE(ca) << ca.error().text();
    testbed::IssuerOptions options;
    options.accounts = issuerAccounts();
    options.ca = *ca;
    options.clock = clock_;
    auto issuer = testbed::IdentityIssuer::start(std::move(options));
    ASSERT_TRUE(issuer) << issuer.error().text();
    issuer_ = std::move(*issuer);
    auto client = identity::issuerClientTrusting(ca->pem);
    ASSERT_TRUE(client) << client.error().text();
    client_ = std::move(*client);
  }

  // Signs in at the issuer; `requests` counts what the client sent to it.
  Result<identity::SignedIn> signIn(std::string_view account, std::string_view password,
                                    std::string_view code = "", unsigned* requests = nullptr) {
    // The shared clock_ bounds the walk, and requests stays untouched when it is null.
    return identity::loginPasswordOn(
        Context::background(), clock_, issuer_->issuerUrl(), identity::kClientIdentifier, account,
        &client_, SecretString(std::string(password)), SecretString(std::string(code)), requests);
  }

  // A configuration signed with the development key that names the issuer;
  // false in a build with another access key.
  bool writeSignedConfig() {
    // The envelope is signed with the development key, which a build trusting another access key
    // would refuse, so callers skip instead of failing.
    if (AccessTrust::fromBuild().public_key != testbed::kDevelopmentPublicKey) {
      return false;
    }
    auto profile = testbed::sampleAccessProfile(issuer_->ca());
    profile.identity_issuer = issuer_->issuerUrl();
    auto key = testbed::SigningKey::development();
    // EXPECT rather than ASSERT, because ASSERT_* returns from the function and gtest allows that
    // only in void functions.
    EXPECT_TRUE(key);
    auto signed_profile = testbed::signAccessEnvelope(*key, testbed::kDevelopmentKeyId,
                                                      *testbed::accessProfilePayload(profile));
    EXPECT_TRUE(signed_profile);
    ::veraro::testing::writeFile(dir_.path() / "access.json", *signed_profile);
    ::veraro::testing::writeFile(dir_.path() / "ca.pem", issuer_->ca().pem);
    // Gateway and enrollment come from the same profile that was signed, so the configuration and
    // access.json agree; access_file is resolved relative to the config directory.
    json::Value config = test::validConfigJson();
    config["access_file"] = "access.json";
    config["identity_issuer"] = profile.identity_issuer;
    config["endpoint"] = profile.gateway;
    config["enrollment_endpoint"] = profile.enrollment;
    config["connection_mode"] = "vpn";
    config["driver_backend"] = "wintun";
    dir_.write(config.dump(2));
    return true;
  }

  // Hands configuration sign-ins the same trusted client and fake clock that signIn uses.
  [[nodiscard]] identity::SignInSettings settings() const {
    identity::SignInSettings settings;
    settings.client = client_;
    settings.clock = clock_;
    return settings;
  }

  // Built in-class so it already exists when SetUp passes it to the issuer.
  std::shared_ptr<::veraro::testing::FakeClock> clock_ =
      std::make_shared<::veraro::testing::FakeClock>();
  std::unique_ptr<testbed::IdentityIssuer> issuer_;
  identity::IssuerClient client_;
  test::ConfigDir dir_;
};

}  // namespace veraro::integration
