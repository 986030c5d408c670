// Sign-in, renewal, expiry, sign-out and the gateway's deliberate faults,
// with the real gateway client against the testbed gateway.

#include <gtest/gtest.h>

#include "gateway/enrollment.hpp"
#include "gateway/tunnel_stream.hpp"
#include "integration/gateway_fixture.hpp"

namespace veraro::integration {
namespace {

// GET `path` with `token` on `client`'s transport; the status.
unsigned statusWithToken(GatewaySession& client, std::string_view path, const SecretString& token) {
  // The 5 s timeout bounds the request. The token is passed explicitly so a test can present one
  // the client no longer holds, or one belonging to another client.
  auto reply = client.requestForTest(Context::withTimeout(Context::background(), 5s), "GET", path,
                                     &token, {}, kGatewayReplyLimit);
  EXPECT_TRUE(reply) << reply.error().text();
  // A failed request yields status 0, which none of the expectations accept.
  return reply ? reply->status : 0;
}

TEST_F(TestbedGatewayTest, SignsInRenewsAtTwoThirdsAndSignsOut) {
  auto client = passwordClient(kPasswordAccount);
  ASSERT_TRUE(client);
  EXPECT_EQ(codeOf(client->login(Context::background(), kPasswordAccount,
                                 SecretString("wrong password"))),
            Code::Auth);
  ASSERT_TRUE(client->login(Context::background(), kPasswordAccount, secret(kBobPassword)));
  const SessionSnapshot first = client->snapshot();
  EXPECT_TRUE(first.valid);
  EXPECT_EQ(first.device, "unenrolled-bob");

  auto refreshed = client->refreshSession(Context::background(), SessionUpkeep::Maintain, "ip");
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->network.ipv4, "10.8.0.2");
  EXPECT_EQ(refreshed->network.routes.at(0).endpoint, server_->gatewayUrl());
  EXPECT_EQ(refreshed->budgets.size(), 2u);
  // A maintaining refresh right after sign-in leaves the expiry alone, because renewal is not yet
  // due.
  EXPECT_EQ(client->snapshot().expires, first.expires);

  // The gateway's tokens last 900 s: renewal is due after 600 s.
  clock_->advance(599s);
  // 599 s is one second short of two thirds of the 900 s lifetime, so the expiry must still be the
  // first one.
  ASSERT_TRUE(client->refreshSession(Context::background(), SessionUpkeep::Maintain, "proxy"));
  EXPECT_EQ(client->snapshot().expires, first.expires);
  clock_->advance(1s);
  ASSERT_TRUE(client->refreshSession(Context::background(), SessionUpkeep::Maintain, "proxy"));
  // At 600 s the renewal fires, and the new token again lasts 900 s from now: 600 + 900 = 1500 s
  // after sign-in, which is the first expiry plus 600 s.
  EXPECT_EQ(client->snapshot().expires, Time::fromSystem(first.expires.toSystem() + 600s));

  // Sign-out ends the session at the gateway, not only here.
  const SecretString token = client->leaseForTest()->token;
  ASSERT_TRUE(client->logout(Context::background()));
  EXPECT_FALSE(client->snapshot().valid);
  // A 401 shows the gateway no longer knows the token, not merely that the client dropped it.
  EXPECT_EQ(statusWithToken(*client, "/v1/usage", token), 401u);
}

TEST_F(TestbedGatewayTest, TheWatcherEndsTheSessionWhenTheTokenExpires) {
  auto client = passwordClient(kPasswordAccount);
  ASSERT_TRUE(client->login(Context::background(), kPasswordAccount, secret(kBobPassword)));
  const SecretString token = client->leaseForTest()->token;
  std::atomic<bool> closed{false};
  client->trackStreamForTest([&] { closed = true; });
  // Waiting until one task is waiting on the fake clock, which is the expiry watcher, ensures the
  // advance lands after the watcher has set its deadline; advancing earlier could be missed.
  ASSERT_TRUE(clock_->awaitWaiters(1));
  clock_->advance(900s);
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  // Once the watcher has run, the lease itself reports an authentication failure.
  EXPECT_EQ(codeOf(client->leaseForTest()), Code::Auth);
  // The gateway has let the token go too.
  EXPECT_EQ(statusWithToken(*client, "/v1/usage", token), 401u);
}

TEST_F(TestbedGatewayTest, BudgetsDecideWhichStreamsOpen) {
  auto client = passwordClient(kBrokeAccount);
  ASSERT_TRUE(client->login(Context::background(), kBrokeAccount, SecretString("carol-password")));
  EXPECT_EQ(codeOf(client->refreshSession(Context::background(), SessionUpkeep::CheckOnly, "ip")),
            Code::Quota);
  // Signing in again gives the stream checks a fresh session, whatever the failed refresh did to
  // the earlier one.
  ASSERT_TRUE(client->login(Context::background(), kBrokeAccount, SecretString("carol-password")));
  EXPECT_EQ(codeOf(openIP(*client, Context::background(), 1400)), Code::Quota);
  // Both stream kinds are refused with Quota, so the CONNECT target at port 9 is never what
  // decides the outcome.
  EXPECT_EQ(codeOf(dialConnect(*client, Context::background(), "127.0.0.1:9")), Code::Quota);
}

TEST_F(TestbedGatewayTest, DeliberateFaultsFailWithTheirErrors) {
  enum class Step { Login, Config, Usage, OpenIP };
  struct Case {
    const char* fault;
    Step step;
    Code want;
    bool session_survives;
  };
  // session_survives records whether the client still holds a valid session after the failure:
  // faults at sign-in or configuration leave none, while a slow usage reply or a bad upgrade keep
  // it.
  const Case cases[] = {
      {"expiry-961", Step::Login, Code::Auth, false},
      {"token-31", Step::Login, Code::Auth, false},
      {"redirect=/v1/login", Step::Login, Code::Unavailable, false},
      {"config-401", Step::Config, Code::Auth, false},
      {"redirect=/v1/config", Step::Config, Code::Unavailable, false},
      {"slow=/v1/usage:2000", Step::Usage, Code::Unavailable, true},
      {"upgrade-case", Step::OpenIP, Code::Unavailable, true},
  };
  auto client = passwordClient(kPasswordAccount);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // Faults are cleared first so the previous case cannot break the setup sign-in below; login
    // cases sign in under the fault themselves.
    server_->setMisbehaviour({});
    if (c.step != Step::Login) {
      ASSERT_TRUE(client->login(Context::background(), kPasswordAccount, secret(kBobPassword)));
    }
    misbehave(c.fault);
    Code got = Code::None;
    switch (c.step) {
      case Step::Login:
        got = codeOf(client->login(Context::background(), kPasswordAccount, secret(kBobPassword)));
        break;
      case Step::Config:
        got = codeOf(client->refreshSession(Context::background(), SessionUpkeep::CheckOnly, "ip"));
        break;
      case Step::Usage: {
        const auto started = std::chrono::steady_clock::now();
        got = codeOf(client->usage(Context::withTimeout(Context::background(), 300ms)));
        // The 300 ms context must cut short the 2000 ms delay at the gateway; the 1500 ms bound
        // shows the client did not wait the delay out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
        break;
      }
      case Step::OpenIP:
        got = codeOf(openIP(*client, Context::background(), 1400));
        break;
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(client->snapshot().valid, c.session_survives);
  }
}

TEST_F(TestbedGatewayTest, CertificatesTieDevicesToAccounts) {
  // Bob's certificate from the enrollment server, for a key of this test.
  auto key = generateDeviceKey();
  ASSERT_TRUE(key);
  auto identity =
      requestEnrollmentIdentity(Context::background(), kPasswordAccount, secret(kBobPassword), *key,
                                passwordConfig(kPasswordAccount));
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_EQ(server_->deviceCount("bob"), 1u);
  testbed::Certificate device;
  device.pem = identity->certificate;
  device.key_pem = *key;

  testbed::LeafCertificateOptions lookalike;
  // The lookalike differs from a real device certificate only by its issuing CA, so its refusal
  // shows the gateway checks the chain and not just the name form.
  lookalike.common_name = "dev-0000000000000000";
  lookalike.server_auth = false;
  lookalike.client_auth = true;
  auto foreign = testbed::issueCertificate(authority("Other CA"), lookalike);
  ASSERT_TRUE(foreign);

  struct Case {
    const char* name;
    std::string_view account;
    std::string_view password;
    const testbed::Certificate* cert;
    Code want;
  };
  const Case cases[] = {
      {"enrolled account, its device", kPasswordAccount, kBobPassword, &device, Code::None},
      {"enrolled account without a certificate", kPasswordAccount, kBobPassword, nullptr,
       Code::Denied},
      {"another account's device", kIdentityAccount, kAlicePassword, &device, Code::Denied},
      {"certificate of another CA", kPasswordAccount, kBobPassword, &*foreign, Code::Unavailable},
      {"account without devices, no certificate", kIdentityAccount, kAlicePassword, nullptr,
       Code::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = passwordClient(c.account, c.cert);
    ASSERT_TRUE(client);
    EXPECT_EQ(codeOf(client->login(Context::background(), c.account, secret(c.password))), c.want);
  }

  // A token signed in with the device's certificate is refused from a
  // connection without it.
  auto with_device = passwordClient(kPasswordAccount, &device);
  ASSERT_TRUE(with_device->login(Context::background(), kPasswordAccount, secret(kBobPassword)));
  EXPECT_TRUE(with_device->snapshot().device.starts_with("dev-"));
  auto without = passwordClient(kIdentityAccount);
  // Alice's client carries no certificate. Presenting bob's still-valid token from it gives 403,
  // against the 401 seen for tokens the gateway has let go.
  EXPECT_EQ(statusWithToken(*without, "/v1/usage", with_device->leaseForTest()->token), 403u);
  EXPECT_EQ(statusWithToken(*with_device, "/v1/usage", with_device->leaseForTest()->token), 200u);
}

}  // namespace
}  // namespace veraro::integration
