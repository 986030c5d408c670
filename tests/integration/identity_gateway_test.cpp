// The "kiv:" credential of a sign-in at the testbed identity issuer enrolls
// its account at the testbed gateway, which checks the issuer's signature.

#include <gtest/gtest.h>

#include "identity/flow.hpp"
#include "identity/issuer.hpp"
#include "integration/gateway_fixture.hpp"
#include "integration/identity_fixture.hpp"

namespace veraro::integration {
namespace {

// Builds its own issuer, client and gateway instead of deriving from IdentityFixture, because it
// also needs the gateway fixture's SetUp through start().
class IdentityGatewayTest : public TestbedGatewayTest {
 protected:
  void SetUp() override {
    testbed::CertificateAuthorityOptions ca_options;
    ca_options.common_name = "Identity CA";
    auto ca = testbed::createCertificateAuthority(ca_options);
    ASSERT_TRUE(ca);
    testbed::IssuerOptions options;
    options.accounts = issuerAccounts();
    options.ca = *ca;
    options.clock = clock_;
    auto issuer = testbed::IdentityIssuer::start(std::move(options));
    ASSERT_TRUE(issuer) << issuer.error().text();
    issuer_ = std::move(*issuer);
    auto client = identity::issuerClientTrusting(ca->pem);
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    // The gateway gets the issuer's public key and URL so it can verify "kiv:" tokens by itself.
    start([&](testbed::GatewayOptions& gateway) {
      gateway.identity_key_pem = issuer_->publicKeyPem();
      gateway.identity_issuer = issuer_->issuerUrl();
    });
    // Skipping comes after start so the gateway is already running when the test is skipped.
    if (!writeSignedConfig()) {
      GTEST_SKIP() << "built with another access key";
    }
  }

  std::unique_ptr<testbed::IdentityIssuer> issuer_;
  identity::IssuerClient client_;
};

TEST_F(IdentityGatewayTest, TheIssuersAccessTokenEnrollsItsSubjectOnly) {
  auto signed_in = identity::loginPasswordOn(
      Context::background(), clock_, issuer_->issuerUrl(), "vpn", "alice@example.test", &client_,
      SecretString(std::string(kIssuerPassword)), SecretString());
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  // The gateway password is the access token with the "kiv:" prefix in front.
  const std::string password = "kiv:" + signed_in->access_token.view();

  // Another account cannot use alice's token.
  auto stranger = openAccount(kPasswordAccount, password);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(server_->deviceCount(std::string(kPasswordAccount)), 0u);

  // With the token's own subject the account enrolls one device, and the enrolled client then logs
  // in with an empty secret.
  auto opened = openAccount(signed_in->subject, password);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(server_->deviceCount("alice"), 1u);
  ASSERT_TRUE(opened->client) << opened->client.error().text();
  ASSERT_TRUE((*opened->client)->login(Context::background(), "alice", SecretString()));
}

}  // namespace
}  // namespace veraro::integration
