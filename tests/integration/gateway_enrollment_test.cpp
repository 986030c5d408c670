// Device enrollment of the real client with the testbed enrollment server,
// and sign-in with the enrolled device at the testbed gateway.

#include <gtest/gtest.h>

#include "gateway/enrollment.hpp"
#include "integration/gateway_fixture.hpp"

namespace veraro::integration {
namespace {

class TestbedEnrollmentTest : public TestbedGatewayTest {
 protected:
  void SetUp() override {
    TestbedGatewayTest::SetUp();
    if (!writeSignedConfig()) {
      GTEST_SKIP() << "built with another access key";
    }
  }
};

TEST_F(TestbedEnrollmentTest, NewAccountEnrolsSignsInWithItsDeviceAndResumes) {
  auto opened = openAccount();
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(server_->deviceCount("alice"), 1u);
  EXPECT_EQ(opened->config.identity_email, "alice@example.test");
  ASSERT_TRUE(opened->client) << opened->client.error().text();
  GatewaySession& client = **opened->client;

  // An empty password signs in with the stored identity session, over a
  // connection that shows the device's certificate.
  ASSERT_TRUE(client.login(Context::background(), kIdentityAccount, SecretString()));
  EXPECT_TRUE(client.snapshot().device.starts_with("dev-"));
  EXPECT_TRUE(client.canResume());
  ASSERT_TRUE(client.refreshSession(Context::background(), SessionUpkeep::Maintain, "ip"));

  // A session that is gone comes back by itself at the next maintaining
  // refresh.
  const std::uint64_t generation = client.leaseForTest()->generation;
  client.invalidateForTest(0);
  auto resumed = client.refreshSession(Context::background(), SessionUpkeep::Maintain, "ip");
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(client.leaseForTest()->generation, generation + 1);
  ASSERT_TRUE(client.logout(Context::background()));
  EXPECT_FALSE(client.snapshot().valid);

  // Enrolling again (identity accounts do at every opening) keeps the key
  // and so the device.
  const std::string key = storedConfig().devices.at("alice").encrypted_key;
  auto again = openAccount();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(storedConfig().devices.at("alice").encrypted_key, key);
  EXPECT_EQ(server_->deviceCount("alice"), 1u);
  ASSERT_TRUE(again->client) << again->client.error().text();
  ASSERT_TRUE((*again->client)->login(Context::background(), kIdentityAccount, SecretString()));

  // Now that alice has a device, her password alone no longer signs in.
  auto bare = passwordClient(kIdentityAccount);
  EXPECT_EQ(codeOf(bare->login(Context::background(), kIdentityAccount, secret(kAlicePassword))),
            Code::Denied);
}

TEST_F(TestbedEnrollmentTest, AFailedEnrollmentLeavesTheKeyForTheNextAttempt) {
  struct Case {
    const char* fault;
    Code want;
  };
  const Case cases[] = {
      {"enroll-429", Code::Denied},
      {"enroll-409", Code::DeviceLimit},
      {"redirect=/v1/enroll", Code::Unavailable},
  };
  std::string key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    misbehave(c.fault);
    EXPECT_EQ(codeOf(openAccount()), c.want);
    const DeviceCredential stored = storedConfig().devices.at("alice");
    EXPECT_TRUE(stored.certificate.empty());
    ASSERT_FALSE(stored.encrypted_key.empty());
    if (key.empty()) {
      key = stored.encrypted_key;
    }
    EXPECT_EQ(stored.encrypted_key, key);
  }
  EXPECT_EQ(server_->deviceCount("alice"), 0u);

  server_->setMisbehaviour({});
  auto opened = openAccount();
  ASSERT_TRUE(opened) << opened.error().text();
  const DeviceCredential stored = storedConfig().devices.at("alice");
  EXPECT_EQ(stored.encrypted_key, key);
  EXPECT_FALSE(stored.certificate.empty());
}

// Device keys are protected under the exact endpoint texts. A migration that
// matches only after trailing "/" are trimmed, and so rewrites the texts,
// starts sign-in and enrollment over instead of keeping keys that no longer
// open.
TEST_F(TestbedEnrollmentTest, MigrationThatRewritesTheEndpointStartsEnrollmentOver) {
  Config slashed = storedConfig();
  slashed.endpoint += "/";
  slashed.enrollment_endpoint += "/";
  ASSERT_TRUE(writeConfig(dir_.file(), slashed));
  auto first = openAccount();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->client) << first->client.error().text();
  ASSERT_TRUE((*first->client)->login(Context::background(), kIdentityAccount, SecretString()));
  ASSERT_EQ(server_->deviceCount("alice"), 1u);

  // The installer migrates onto the same file with the profile installed.
  auto decision = prepareAccess(dir_.path() / "access.json", dir_.file(), dir_.file(),
                                AccessTrust::fromBuild());
  ASSERT_TRUE(decision) << decision.error().text();
  EXPECT_EQ(*decision, kAccessReplaced);
  const Config migrated = storedConfig();
  EXPECT_EQ(migrated.endpoint, server_->gatewayUrl());
  EXPECT_TRUE(migrated.account.empty());
  EXPECT_TRUE(migrated.devices.empty());

  // The next connect enrols a new device and signs in with it.
  auto again = openAccount();
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(again->client) << again->client.error().text();
  ASSERT_TRUE((*again->client)->login(Context::background(), kIdentityAccount, SecretString()));
  EXPECT_EQ(server_->deviceCount("alice"), 2u);
}

TEST_F(TestbedGatewayTest, AnAccountHasAtMost32Devices) {
  const Config config = passwordConfig(kPasswordAccount);
  const auto enrol = [&](const SecretString& key) {
    return requestEnrollmentIdentity(Context::background(), kPasswordAccount, secret(kBobPassword),
                                     key, config);
  };
  std::vector<SecretString> keys;
  for (std::size_t i = 0; i < testbed::kDefaultDeviceLimit + 1; ++i) {
    auto key = generateDeviceKey();
    ASSERT_TRUE(key);
    keys.push_back(std::move(*key));
  }
  for (std::size_t i = 0; i < testbed::kDefaultDeviceLimit; ++i) {
    auto enrolled = enrol(keys[i]);
    ASSERT_TRUE(enrolled) << i << ": " << enrolled.error().text();
  }
  EXPECT_EQ(codeOf(enrol(keys.back())), Code::DeviceLimit);
  EXPECT_TRUE(enrol(keys.front()));  // a known device enrols again
  EXPECT_EQ(codeOf(requestEnrollmentIdentity(Context::background(), kPasswordAccount,
                                             SecretString("wrong"), keys.front(), config)),
            Code::Auth);
  EXPECT_EQ(server_->deviceCount("bob"), testbed::kDefaultDeviceLimit);
}

}  // namespace
}  // namespace veraro::integration
