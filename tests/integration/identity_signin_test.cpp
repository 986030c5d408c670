// Sign-in against the testbed identity issuer over real TLS on loopback.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "identity/loopback.hpp"
#include "identity/tokens.hpp"
#include "identity_fixture.hpp"
#include "net/http_wire.hpp"
#include "support/eventually.hpp"

namespace veraro::integration {
namespace {

using namespace std::chrono_literals;

class IdentitySignIn : public IdentityFixture {};

TEST_F(IdentitySignIn, ConfigurationSignInYieldsTheSubjectAndAGatewayPassword) {
  if (!writeSignedConfig()) {
    GTEST_SKIP() << "a build with another access key";
  }
  // Reads the configuration written above, so it reaches the issuer through identity_issuer rather
  // than a URL passed in here.
  auto credential = identity::passwordCredentialForConfig(
      Context::background(), dir_.file(), "alice@example.test",
      SecretString(std::string(kIssuerPassword)), SecretString(), settings());
  ASSERT_TRUE(credential) << credential.error().text();
  EXPECT_EQ(credential->account, "alice");
  EXPECT_EQ(credential->email, "alice@example.test");
  ASSERT_TRUE(credential->password.view().starts_with("kiv:"));
  // The gateway password carries the issuer's own access token.
  auto subject = testbed::verifyIssuerAccessToken(credential->password.view().substr(4),
                                                  issuer_->publicKeyPem(), issuer_->issuerUrl(),
                                                  clock_->now());
  ASSERT_TRUE(subject) << subject.error().text();
  EXPECT_EQ(*subject, "alice");
}

// The code account adds a challenge page and its post to the seven requests of a plain sign-in.
TEST_F(IdentitySignIn, AVerificationCodeIsPostedWhenAsked) {
  unsigned requests = 0;
  auto signed_in = signIn("mfa@example.test", kIssuerPassword, kVerificationCode, &requests);
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_EQ(signed_in->subject, "mfa");
  // discovery, authorize, login, login post, challenge, challenge post,
  // authorize, token, keys
  EXPECT_EQ(requests, 9u);
}

TEST_F(IdentitySignIn, TheWalkTakesNoMoreRequestsThanItNeeds) {
  unsigned requests = 0;
  auto signed_in = signIn("alice@example.test", kIssuerPassword, "", &requests);
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  // discovery, authorize, login, login post, authorize, token, keys
  EXPECT_EQ(requests, 7u);
  // The issuer's own count matches the client's, so no request went out that the client did not
  // count.
  EXPECT_EQ(issuer_->requestsServed(), 7u);
}

// Every refusal, through the configuration so that the client's codes show.
TEST_F(IdentitySignIn, RefusalsMapToTheirCodes) {
  if (!writeSignedConfig()) {
    GTEST_SKIP() << "a build with another access key";
  }
  // faults names an issuer misbehaviour for testbed::parseIssuerFaults; an empty string means
  // none.
  struct Case {
    const char* name;
    const char* account;
    std::string_view password;
    std::string_view code;
    const char* faults;
    Code expected;
  };
  const Case cases[] = {
      {"wrong password", "alice@example.test", "wrong password!", "", "", Code::IdentityPassword},
      {"unknown account", "nobody@example.test", kIssuerPassword, "", "", Code::IdentityPassword},
      {"code needed", "mfa@example.test", kIssuerPassword, "", "", Code::IdentityMFA},
      {"wrong code", "mfa@example.test", kIssuerPassword, "135791", "", Code::IdentityMFA},
      {"initial password", "fresh@example.test", kIssuerPassword, "", "", Code::InitialPassword},
      {"denied account", "blocked@example.test", kIssuerPassword, "", "", Code::Denied},
      {"callback error", "alice@example.test", kIssuerPassword, "", "callback-error", Code::Denied},
      {"unverified e-mail", "unverified@example.test", kIssuerPassword, "", "",
       Code::IdentityLogin},
      {"e-mail unverified by the issuer", "alice@example.test", kIssuerPassword, "",
       "unverified-email", Code::IdentityLogin},
      {"foreign redirect", "alice@example.test", kIssuerPassword, "", "foreign-redirect",
       Code::IdentityLogin},
      {"wrong nonce", "alice@example.test", kIssuerPassword, "", "wrong-nonce",
       Code::IdentityLogin},
      {"HS256 ID token", "alice@example.test", kIssuerPassword, "", "hs256", Code::IdentityLogin},
      {"wrong at_hash", "alice@example.test", kIssuerPassword, "", "wrong-at-hash",
       Code::IdentityLogin},
      {"two form tokens", "alice@example.test", kIssuerPassword, "", "two-form-tokens",
       Code::IdentityLogin},
      {"token endpoint on another host", "alice@example.test", kIssuerPassword, "",
       "token-elsewhere", Code::IdentityLogin},
      {"page over 131072 bytes", "alice@example.test", kIssuerPassword, "", "big-page",
       Code::IdentityLogin},
      {"a 13th page", "alice@example.test", kIssuerPassword, "", "redirect-loop",
       Code::IdentityLogin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto faults = testbed::parseIssuerFaults(c.faults);
    ASSERT_TRUE(faults);
    // Set on every pass, so one case's fault never carries into the next.
    issuer_->setFaults(*faults);
    auto credential = identity::passwordCredentialForConfig(
        Context::background(), dir_.file(), c.account, SecretString(std::string(c.password)),
        SecretString(std::string(c.code)), settings());
    ASSERT_FALSE(credential);
    EXPECT_EQ(credential.error().code(), c.expected) << credential.error().text();
  }
}

// Each case breaks one local limit, and all of them report IdentityPassword.
TEST_F(IdentitySignIn, InputRefusedLocallySendsNothing) {
  struct Case {
    const char* name;
    std::string account;
    std::string password;
    std::string code;
  };
  const Case cases[] = {
      {"7-character password", "alice@example.test", "1234567", ""},
      {"129-character password", "alice@example.test", std::string(129, 'p'), ""},
      {"8 bytes but 2 characters", "alice@example.test", "\xe5\xaf\x86\xe7\xa0\x81xy", ""},
      {"no at sign", "alice.example.test", std::string(kIssuerPassword), ""},
      {"255-byte account", std::string(243, 'a') + "@example.test", std::string(kIssuerPassword),
       ""},
      {"33-byte code", "mfa@example.test", std::string(kIssuerPassword), std::string(33, '1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signed_in = signIn(c.account, c.password, c.code);
    ASSERT_FALSE(signed_in);
    EXPECT_EQ(signed_in.error().code(), Code::IdentityPassword);
  }
  // Zero requests served shows every case was refused before anything reached the issuer.
  EXPECT_EQ(issuer_->requestsServed(), 0u);
  // The limits themselves pass: 128 characters of three bytes each, a
  // 254-byte account, a 32-byte code (the issuer then refuses the password).
  const std::string long_account = std::string(241, 'a') + "@example.test";
  std::string password;
  for (int i = 0; i < 128; ++i) {
    password += "\xe5\xaf\x86";
  }
  // The request is sent, and the issuer refuses the unknown password, which still maps to
  // IdentityPassword.
  auto at_limits = signIn(long_account, password, std::string(32, '1'));
  ASSERT_FALSE(at_limits);
  EXPECT_EQ(at_limits.error().code(), Code::IdentityPassword);
  EXPECT_GT(issuer_->requestsServed(), 0u);
}

// An empty issuer URL fails as a login fault, not as a password refusal.
TEST_F(IdentitySignIn, AnEmptyIssuerFailsAsLogin) {
  auto signed_in =
      identity::loginPasswordOn(Context::background(), clock_, "", "vpn", "alice@example.test",
                                &client_, SecretString(std::string(kIssuerPassword)), {});
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().code(), Code::IdentityLogin);
}

// slow-login holds back the login page long enough that only the fake clock can end the sign-in.
TEST_F(IdentitySignIn, TheSignInEndsAfterItsTimeLimit) {
  auto faults = testbed::parseIssuerFaults("slow-login=30000");
  ASSERT_TRUE(faults);
  issuer_->setFaults(*faults);
  auto pending =
      std::async(std::launch::async, [&] { return signIn("alice@example.test", kIssuerPassword); });
  // The login page is on its way (discovery, authorize, login).
  ASSERT_TRUE(::veraro::testing::eventually([&] { return issuer_->requestsServed() >= 3; }));
  // Moving the fake clock one second past kRequestLimit expires the pending request at once; the
  // ten-second wait is real time and only bounds a hang.
  clock_->advance(identity::kRequestLimit + 1s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto signed_in = pending.get();
  ASSERT_FALSE(signed_in);
  EXPECT_EQ(signed_in.error().code(), Code::IdentityLogin);
}

// Sends one raw request to the loopback server; returns status and body.
std::pair<unsigned, std::string> rawCallback(const std::string& address, const std::string& host,
                                             const std::string& target,
                                             const std::string& method = "GET") {
  auto stream = net::dialTCP(Context::background(), address);
  if (!stream) {
    return {0, ""};
  }
  const std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  EXPECT_TRUE((*stream)->write(Context::background(), request));
  net::ReplyReader reader(8192, 4096, net::ReplyReader::Body::Read);
  net::HeadOutcome outcome;
  if (!reader.readHead(Context::background(), **stream, 5000ms, outcome)) {
    return {0, ""};
  }
  const auto head = reader.head();
  EXPECT_NE(net::findHeader(head.headers, "Content-Security-Policy"), nullptr);
  EXPECT_NE(net::findHeader(head.headers, "Referrer-Policy"), nullptr);
  EXPECT_NE(net::findHeader(head.headers, "Cache-Control"), nullptr);
  auto body = reader.readBody(Context::background(), **stream);
  return {head.status, body ? reader.takeBody().view() : ""};
}

// Strangers' callbacks on the loopback server: refused, and the sign-in's
// own result stays.
TEST_F(IdentitySignIn, OtherCallbacksDoNotChangeTheResult) {
  auto http = identity::IssuerHttp::open(&client_, clock_);
  ASSERT_TRUE(http);
  auto origin = identity::origin(issuer_->issuerUrl());
  ASSERT_TRUE(origin);
  std::vector<std::pair<unsigned, std::string>> answers;
  const identity::Authorize authorize = [&](const Context& ctx, const std::string& url) -> Status {
    auto parsed = identity::parseWebUrl(url);
    auto query = identity::decodeForm(*parsed->parts.query);
    const auto redirect = identity::formValues(*query, "redirect_uri").front();
    const auto state = identity::formValues(*query, "state").front();
    auto callback = identity::parseWebUrl(redirect);
    const std::string address = callback->parts.hostPort();
    const std::string port = *callback->parts.port;
    const std::string good = "/kiv/callback?state=" + state + "&code=stranger-code";
    answers.push_back(rawCallback(address, "localhost:" + port, good));
    answers.push_back(rawCallback(address, address, "/kiv/callback?state=other&code=abcdefgh"));
    answers.push_back(rawCallback(address, address, good, "POST"));
    answers.push_back(rawCallback(address, address, "/elsewhere?state=" + state));
    // The real password walk delivers the genuine callback, so the sign-in must still finish as
    // alice.
    auto walked = identity::passwordAuthorization(ctx, **http, *origin, url, "alice@example.test",
                                                  SecretString(std::string(kIssuerPassword)), {});
    // Sent after the real code arrived, the good target gets 409 instead of replacing that code.
    answers.push_back(rawCallback(address, address, good));
    return walked;
  };
  auto signed_in =
      identity::loginWith(Context::background(), issuer_->issuerUrl(), "vpn", **http, authorize);
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_EQ(signed_in->subject, "alice");
  ASSERT_EQ(answers.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(answers[i].first, 400u) << i;
    EXPECT_EQ(answers[i].second, "Invalid callback") << i;
  }
  EXPECT_EQ(answers[4].first, 409u);
  EXPECT_EQ(answers[4].second, "Callback already received");
}

// The browser always sees 200 with the same text. Only the code handed to waitForCode shows an
// error, a seven-character code, a repeated code or a missing one as empty. An error parameter
// with an empty value does not count.
TEST(IdentityLoopback, AnErrorOrABadCodeIsAnEmptyCode) {
  const struct {
    const char* query;
    bool empty;
  } cases[] = {
      {"code=abcdefgh", false},
      {"code=abcdefg", true},
      {"code=abcdefgh&error=access_denied", true},
      {"code=abcdefgh&error=", false},
      {"code=abcdefgh&code=abcdefgh", true},
      {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto server = identity::LoopbackServer::start(SecretString(std::string("the-state")));
    ASSERT_TRUE(server);
    const std::string address = (*server)->address();
    auto answer =
        rawCallback(address, address, std::string("/kiv/callback?state=the-state&") + c.query);
    EXPECT_EQ(answer.first, 200u);
    EXPECT_EQ(answer.second,
              "Authorization received. Return to the application to see the result.");
    auto code = (*server)->waitForCode(Context::background());
    ASSERT_TRUE(code);
    EXPECT_EQ(code->empty(), c.empty);
  }
}

}  // namespace
}  // namespace veraro::integration
