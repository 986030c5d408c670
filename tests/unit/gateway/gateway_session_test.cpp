// The gateway session against an in-test gateway over loopback TLS.

#include "gateway/gateway_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "base/encoding.hpp"
#include "config/secrets.hpp"
#include "fakes/fake_password_crypt.hpp"
#include "support/fake_clock.hpp"
#include "unit/access/access_fixture.hpp"
#include "unit/net/net_fixture.hpp"

namespace veraro {
namespace {

using namespace std::chrono_literals;
using net::testing::TestPki;
using testbed::HttpServerReply;
using testbed::HttpServerRequest;

template <class T>
Status statusOf(const Result<T>& result) {
  // Converts a Result into a bare Status, keeping its error and dropping any value. The
  // silent-gateway cases need this because their call slot returns Status, while usage and
  // refreshSession return values.
  return result ? Status{} : fail(result.error());
}

std::string tokenOf(std::size_t bytes) {
  // Encodes `bytes` copies of one fixed byte as URL-safe Base64. The output is deterministic, so a
  // test can compare an Authorization header against tokenOf(32), the token the default login
  // reply hands out. Other lengths build replies that the client must refuse.
  return base64UrlEncode(Bytes(bytes, 0x5A));
}

// A gateway with working defaults; tests replace the reply of one path.
class GatewayClientTest : public ::testing::Test {
 protected:
  // The client configuration takes file paths, so the test PKI's server CA, client certificate and
  // client key are written to a per-test temporary directory. The directory name joins the gtest
  // random seed and the test name, so different tests never write into the same directory.
  void SetUp() override {
    const auto& pki = TestPki::get();
    dir_ = std::filesystem::temp_directory_path() /
           ("gateway-client-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    write("ca.pem", pki.server_ca.pem);
    write("client.pem", pki.client.pem);
    write("client.key", pki.client.key_pem.view());

    // The server demands a client certificate from the test client CA, so every request also
    // exercises the client's mutual TLS setup.
    net::TLSServerSettings tls = net::testing::serverSettings();
    tls.client_ca_pem = pki.client_ca.pem;
    tls.require_client_certificate = true;
    // Server threads run this handler, which reaches into the fixture through `this`; that is why
    // serve and the helpers that touch seen_ and overrides_ lock mu_.
    server_ = net::testing::startServer([this](const HttpServerRequest& r) { return serve(r); },
                                        std::move(tls));
    ASSERT_TRUE(server_);
    // The endpoint names the loopback authority the server actually bound, so no port is fixed in
    // advance.
    config_.endpoint = "https://" + server_->authority();
    config_.ca_file = (dir_ / "ca.pem").string();
    config_.cert_file = (dir_ / "client.pem").string();
    config_.key_file = (dir_ / "client.key").string();
    config_.account = "acct-1";
  }

  void TearDown() override {
    // The session is destroyed while the server still runs. The server is stopped before the
    // fixture's members go away, since its handler calls back into them. server_ may already be
    // null when a test has destroyed it.
    client_.reset();
    if (server_) {
      server_->stop();
    }
    std::filesystem::remove_all(dir_);
  }

  void write(const std::string& name, std::string_view text) {
    // The temporary stream is opened in binary mode, so the text is written byte for byte. It is
    // flushed and closed at the end of this statement, before anything reads the file.
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }

  ClientEnvironment environment() {
    // Each call builds a fresh environment. The clock is always the shared fake clock, so the
    // session's timers follow clock_->advance rather than real time. The trust field starts
    // default; the signed-profile test swaps in a signer's trust.
    ClientEnvironment env;
    env.trust = AccessTrust{};
    env.crypt = std::make_shared<testing::FakePasswordCrypt>();
    env.clock = clock_;
    return env;
  }

  // The time `offset` from now on the test's clock, as the gateway writes it.
  std::string timeIn(std::chrono::milliseconds offset) const {
    // Offsets are taken from the fake clock. For example, timeIn(600s) gives a time ten fake
    // minutes after the current fake instant, whatever the real clock says.
    return formatRFC3339(Time::fromSystem(clock_->now() + offset));
  }

  // Waits (in real time) until the gateway has seen `count` requests to `path`.
  bool awaitRequests(const std::string& path, std::size_t count) {
    // serve notifies on every request, and the predicate recounts matching targets each time. The
    // count covers every request to the path so far, so callers pass their previous count plus
    // one. The function returns false if 5 real seconds pass first.
    std::unique_lock lock(mu_);
    return seenChanged_.wait_for(lock, 5s, [&] {
      return std::count_if(seen_.begin(), seen_.end(), [&](const HttpServerRequest& r) {
               return r.target == path;
             }) >= static_cast<std::ptrdiff_t>(count);
    });
  }

  GatewaySession& client() {
    // The session is created on first use and kept until client_ is reset. Tests may therefore
    // edit config_ before their first client() call and have the edits take effect.
    if (!client_) {
      auto made = GatewaySession::create(config_, environment());
      EXPECT_TRUE(made) << made.error().text();
      client_ = std::move(*made);
    }
    return *client_;
  }

  Status signIn(std::string password = "hunter2") {
    // An empty password is used with a stored identity session, which the client then sends in
    // place of a password.
    return client().login(Context::background(), config_.account, SecretString(password));
  }

  void replace(const std::string& path, HttpServerReply reply) {
    std::lock_guard lock(mu_);
    // An override stays in place for every later request with exactly this target, until restore
    // clears all of them.
    overrides_[path] = std::move(reply);
  }

  void restore() {
    std::lock_guard lock(mu_);
    overrides_.clear();
  }

  std::vector<HttpServerRequest> requestsTo(const std::string& path) {
    // Matching requests are copied out under the lock, so the test can inspect them while server
    // threads keep appending.
    std::lock_guard lock(mu_);
    std::vector<HttpServerRequest> out;
    for (const auto& r : seen_) {
      if (r.target == path) {
        out.push_back(r);
      }
    }
    return out;
  }

  HttpServerReply serve(const HttpServerRequest& r) {
    // Every request is recorded before a reply is chosen, so requests that an override answers are
    // counted too. Waiters are woken so awaitRequests can recheck its count.
    std::lock_guard lock(mu_);
    seen_.push_back(r);
    seenChanged_.notify_all();
    if (auto found = overrides_.find(r.target); found != overrides_.end()) {
      return found->second;
    }
    // The expiry is computed per request from the fake clock. Each login or renewal therefore sets
    // it to the current fake time plus lifetime_, which is what the renewal and watcher tests
    // count on.
    const std::string expires = timeIn(lifetime_);
    if (r.target == "/v1/login") {
      return net::testing::text(R"({"token":")" + tokenOf(32) + R"(","expires":")" + expires +
                                R"(","device_id":"device-7"})");
    }
    if (r.target == "/v1/session/renew") {
      return net::testing::text(R"({"expires":")" + expires + R"(","device_id":"device-7"})");
    }
    if (r.target == "/v1/config") {
      // The fake answers 400 unless this header is present with the value "2", so a successful
      // refresh proves the client sends it.
      const std::string* version = r.header("X-ZEL-Network-Config");
      if (version == nullptr || *version != "2") {
        return net::testing::text("", 400);
      }
      return net::testing::text(
          R"({"revision":3,"routes":[],"dns":["10.8.0.1"],"ip_routes":["0.0.0.0/0"],)"
          R"("ipv4":"10.8.0.2","ipv6":"fd00::2","lease_expires":")" +
          expires + R"(","ip_available":true,"mtu":1400})");
    }
    if (r.target == "/v1/usage") {
      return net::testing::text(usage_);
    }
    // Any other target, in practice /v1/logout, gets an empty body with text's default status.
    return net::testing::text("");  // /v1/logout
  }

  std::string budget(std::string_view mode, std::int64_t limit, std::int64_t used,
                     std::int64_t reserved, std::chrono::milliseconds expires = 24h) const {
    // Builds one budget object. `used` goes into upload and download is always 0. For example,
    // budget("ip", 100, 99, 1) has limit 100, upload 99 and reserved 1, so upload plus reserved
    // equals the limit exactly.
    return R"({"id":"b","node_id":"n","account_id":"acct-1","period":"day","mode":")" +
           std::string(mode) + R"(","limit":)" + std::to_string(limit) + R"(,"expires":")" +
           timeIn(expires) + R"(","reserved":)" + std::to_string(reserved) + R"(,"upload":)" +
           std::to_string(used) + R"(,"download":0,"sequence":1})";
  }

  // This clock is shared with the session through environment(), so advancing it moves the
  // session's notion of time.
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::filesystem::path dir_;
  std::unique_ptr<testbed::HttpServer> server_;
  Config config_;
  std::unique_ptr<GatewaySession> client_;
  // Guards seen_ and overrides_, and is the mutex seenChanged_ waits on in awaitRequests.
  std::mutex mu_;
  std::condition_variable seenChanged_;
  std::vector<HttpServerRequest> seen_;
  std::map<std::string, HttpServerReply> overrides_;
  // The distance between the fake clock's now and the expiry that login and renew replies carry.
  std::chrono::milliseconds lifetime_{600s};
  // By default there is one ip-mode budget with 10 of 1000 used and nothing reserved, so an "ip"
  // refresh passes the budget checks.
  std::string usage_ = "[" + budget("ip", 1000, 10, 0) + "]";
};

std::string header(const HttpServerRequest& r, std::string_view name) {
  const std::string* value = r.header(name);
  return value != nullptr ? *value : "<none>";
}

TEST_F(GatewayClientTest, SignsInFetchesWithTheTokenAndSignsOut) {
  ASSERT_TRUE(signIn());
  auto snapshot = client().snapshot();
  EXPECT_TRUE(snapshot.valid);
  EXPECT_EQ(snapshot.device, "device-7");
  EXPECT_EQ(snapshot.gateway, config_.endpoint);

  // at(0) throws, failing the test, if the client never reached /v1/login.
  auto login = requestsTo("/v1/login").at(0);
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.body, R"({"password":"hunter2","account_id":"acct-1"})");
  EXPECT_EQ(header(login, "Accept"), "application/json");
  EXPECT_TRUE(header(login, "User-Agent").starts_with("VERARO/"));
  EXPECT_EQ(header(login, "Content-Type"), "application/json");
  EXPECT_EQ(header(login, "Authorization"), "<none>");
  // The server reports the common name of the client certificate presented during the handshake.
  // It matches the device id the fake returns, showing that the configured certificate was used.
  EXPECT_EQ(login.client_common_name, "device-7");

  // A CheckOnly refresh in mode "ip" fetches /v1/config and /v1/usage. The IPv4 address comes from
  // the default config reply, and the single budget comes from usage_.
  auto refreshed = client().refreshSession(Context::background(), SessionUpkeep::CheckOnly, "ip");
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->network.ipv4, "10.8.0.2");
  EXPECT_EQ(refreshed->budgets.size(), 1U);
  auto config = requestsTo("/v1/config").at(0);
  // Data requests carry exactly the token that the default login reply issued.
  EXPECT_EQ(header(config, "Authorization"), "Bearer " + tokenOf(32));
  EXPECT_EQ(header(config, "X-ZEL-Network-Config"), "2");
  EXPECT_EQ(header(config, "Content-Type"), "<none>");

  // A second sign-in ends the first session and its streams before it asks.
  std::atomic<bool> closed{false};
  client().trackStreamForTest([&] { closed = true; });
  // The second sign-in is made to fail, so its effect on the first session can be observed. closed
  // being true afterwards shows the first session and its stream ended even though no new session
  // replaced them.
  replace("/v1/login", net::testing::text("", 503));
  EXPECT_EQ(signIn().error().code(), Code::Unavailable);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(client().snapshot().valid);
  restore();
  ASSERT_TRUE(signIn());

  ASSERT_TRUE(client().logout(Context::background()));
  EXPECT_FALSE(client().snapshot().valid);
  EXPECT_EQ(header(requestsTo("/v1/logout").at(0), "Authorization"), "Bearer " + tokenOf(32));
  // After sign-out the data calls report Auth, because no session is left to use.
  EXPECT_EQ(client().usage(Context::background()).error().code(), Code::Auth);
}

TEST_F(GatewayClientTest, SignInRepliesAreChecked) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    Code want;
  };
  const std::string device = R"(,"device_id":"device-7"})";
  // Builds a well-formed sign-in reply with the given token and an expiry `in` ahead on the fake
  // clock. Only the token or the expiry varies between cases.
  const auto reply = [&](const std::string& token, std::chrono::milliseconds in) {
    return R"({"token":")" + token + R"(","expires":")" + timeIn(in) + "\"" + device;
  };
  // Taken together, the cases show the client's rules. The expiry must be in the future and at
  // most 960 s ahead: 960 s passes, 961 s fails. The token must decode as unpadded URL-safe Base64
  // to exactly 32 bytes. The device id must be non-empty. Members the client does not know are
  // refused. Status codes map to 401 Auth, 402 Quota, 403/409/429 Denied, 404 NoRelease and 503
  // Unavailable.
  const Case cases[] = {
      {"960 s ahead", 200, reply(tokenOf(32), 960s), Code::None},
      {"961 s ahead", 200, reply(tokenOf(32), 961s), Code::Auth},
      {"in the past", 200, reply(tokenOf(32), -1s), Code::Auth},
      {"no expiry", 200, R"({"token":")" + tokenOf(32) + "\"" + device, Code::Auth},
      {"year 1", 200,
       R"({"token":")" + tokenOf(32) + R"(","expires":"0001-01-01T00:00:01Z")" + device,
       Code::Auth},
      {"year 9999", 200,
       R"({"token":")" + tokenOf(32) + R"(","expires":"9999-12-31T23:59:59Z")" + device,
       Code::Auth},
      {"31-byte token", 200, reply(tokenOf(31), 600s), Code::Auth},
      {"33-byte token", 200, reply(tokenOf(33), 600s), Code::Auth},
      {"padded standard Base64", 200, reply(base64Encode(Bytes(32, 0xFB)), 600s), Code::Auth},
      {"empty device", 200,
       R"({"token":")" + tokenOf(32) + R"(","expires":")" + timeIn(600s) + R"(","device_id":""})",
       Code::Auth},
      {"unknown member", 200, reply(tokenOf(32), 600s).insert(1, R"("x":1,)"), Code::Auth},
      {"not JSON", 200, "<html>", Code::Auth},
      {"401", 401, "", Code::Auth},
      {"402", 402, "", Code::Quota},
      {"403", 403, "", Code::Denied},
      {"404", 404, "", Code::NoRelease},
      {"409", 409, "", Code::Denied},
      {"429", 429, "", Code::Denied},
      {"503", 503, "", Code::Unavailable},
  };
  // One session object serves every case, and each sign-in replaces the previous one. The validity
  // check therefore reflects only the current case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replace("/v1/login", net::testing::text(c.body, c.status));
    auto signedIn = signIn();
    EXPECT_EQ(signedIn ? Code::None : signedIn.error().code(), c.want);
    EXPECT_EQ(client().snapshot().valid, c.want == Code::None);
  }
}

// Sign-in errors reach logs and the control tool's replies: a reply the
// client cannot decode is never quoted in them, since the fault may sit in or
// right after the token.
TEST_F(GatewayClientTest, UndecodableSignInRepliesAreNotQuoted) {
  // Each body breaks the JSON in or right after the token. The cases are an unterminated string, a
  // bad escape, raw bytes inside the string, a missing comma, an unquoted token, and the token
  // given as the expiry.
  const std::string token = tokenOf(32);
  const std::string expires = R"(,"expires":")" + timeIn(600s) + R"(","device_id":"device-7"})";
  const std::string bodies[] = {
      R"({"token":")" + token,
      R"({"token":")" + token + R"(\x")" + expires,
      R"({"token":")" + token + "\x01\"" + expires,
      R"({"token":")" + token + "\xFF\"" + expires,
      R"({"token":")" + token + R"(" )" + expires.substr(1),
      R"({"token":)" + token + expires,
      R"({"token":")" + token + R"(","expires":")" + token + R"("})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    replace("/v1/login", net::testing::text(body));
    auto signedIn = signIn();
    ASSERT_FALSE(signedIn);
    EXPECT_EQ(signedIn.error().code(), Code::Auth);
    // The search uses only the first eight characters of the token, so even a partial quote of it
    // in the error text fails the test.
    EXPECT_EQ(signedIn.error().text().find(token.substr(0, 8)), std::string::npos)
        << signedIn.error().text();
  }
}

TEST_F(GatewayClientTest, DataRepliesMapStatusAndDecodeFailures) {
  struct Case {
    const char* name;
    HttpServerReply reply;
    Code want;
    bool session_survives;
  };
  // The redirect points at another loopback port. A result of Unavailable with the session intact
  // shows the client treats the redirect as a failed reply rather than following it.
  HttpServerReply redirect = net::testing::text("", 302);
  redirect.headers.push_back({"Location", "https://127.0.0.1:1/v1/usage"});
  // The body is 4194306 bytes, two over 4 MiB, so it fails on size alone even though it is an
  // array.
  HttpServerReply huge = net::testing::text("[" + std::string(4194304, ' ') + "]");
  // Only 401 ends the session. Every other failed data reply, including undecodable bodies and
  // budgets that break the sums, leaves the session signed in. The "sum one above the limit" case
  // has upload 100 plus reserved 1 against a limit of 100.
  const Case cases[] = {
      {"402", net::testing::text("", 402), Code::Quota, true},
      {"403", net::testing::text("", 403), Code::Denied, true},
      {"404", net::testing::text("", 404), Code::NoRelease, true},
      {"500", net::testing::text("", 500), Code::Unavailable, true},
      {"redirect", redirect, Code::Unavailable, true},
      {"not a list", net::testing::text("{}"), Code::Unavailable, true},
      {"over 4 MiB", huge, Code::Unavailable, true},
      {"sum one above the limit", net::testing::text("[" + budget("ip", 100, 100, 1) + "]"),
       Code::Unavailable, true},
      {"limit above 2^50",
       net::testing::text("[" + budget("ip", (std::int64_t{1} << 50) + 1, 0, 0) + "]"),
       Code::Unavailable, true},
      {"401", net::testing::text("", 401), Code::Auth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing in again at the start of each case restores a session even after one that ended it.
    ASSERT_TRUE(signIn());
    replace("/v1/usage", c.reply);
    auto usage = client().usage(Context::background());
    ASSERT_FALSE(usage);
    EXPECT_EQ(usage.error().code(), c.want);
    EXPECT_EQ(client().snapshot().valid, c.session_survives);
  }
}

TEST_F(GatewayClientTest, UnauthorizedConfigEndsTheSessionAndItsStreams) {
  ASSERT_TRUE(signIn());
  std::atomic<int> closed{0};
  client().trackStreamForTest([&] { ++closed; });
  client().trackStreamForTest([&] { ++closed; });
  // The snapshot counts tracked streams, so two registrations show as 2 before the failure.
  EXPECT_EQ(client().snapshot().streams, 2U);
  replace("/v1/config", net::testing::text("", 401));
  // Even with Maintain, an unauthorized config reply ends the session when no stored identity
  // session can resume it. Both stream callbacks then run once.
  auto refreshed = client().refreshSession(Context::background(), SessionUpkeep::Maintain, "ip");
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().code(), Code::Auth);
  EXPECT_EQ(closed, 2);
  auto snapshot = client().snapshot();
  EXPECT_FALSE(snapshot.valid);
  EXPECT_EQ(snapshot.streams, 0U);
}

TEST_F(GatewayClientTest, BudgetsMustBeUsableForTheMode) {
  struct Case {
    const char* name;
    std::string budgets;
    Code want;
  };
  // Only ip-mode budgets count toward an "ip" refresh. In "usable", 99 of 100 is used with 1
  // reserved and it passes. An expired ip budget fails, and so does one with all 100 used, even
  // when a proxy budget still has room.
  const Case cases[] = {
      {"usable", "[" + budget("proxy", 100, 0, 0) + "," + budget("ip", 100, 99, 1) + "]",
       Code::None},
      {"other mode", "[" + budget("proxy", 100, 0, 0) + "]", Code::Quota},
      {"expired", "[" + budget("ip", 100, 0, 0, -1s) + "]", Code::Quota},
      {"used up", "[" + budget("ip", 100, 100, 0) + "," + budget("proxy", 5, 0, 0) + "]",
       Code::Quota},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(signIn());
    // Changes what the default /v1/usage reply returns for the refresh below.
    usage_ = c.budgets;
    auto refreshed = client().refreshSession(Context::background(), SessionUpkeep::CheckOnly, "ip");
    EXPECT_EQ(refreshed ? Code::None : refreshed.error().code(), c.want);
    // Without maintenance a failed refresh ends the session.
    EXPECT_EQ(client().snapshot().valid, c.want == Code::None);
  }
}

TEST_F(GatewayClientTest, MaintenanceRenewsAtTwoThirdsOfTheLifetime) {
  lifetime_ = 900s;
  ASSERT_TRUE(signIn());
  // Renewal is due 600 s into each 900 s lifetime, counted from the sign-in
  // and then from each renewal.
  struct Step {
    std::chrono::milliseconds advance;
    std::size_t renewals;
  };
  // Starts from the expiry set at sign-in. Each step checks whether the expiry moved.
  Time expires = client().snapshot().expires;
  // Tracing the steps: at 0 s and 599.999 s nothing happens. At 600 s the first renewal moves the
  // expiry to 1500 s. At 1199.999 s nothing happens. At 1200 s, 600 s after the renewal, the
  // second renewal sets the expiry to 2100 s.
  const Step steps[] = {{0s, 0}, {599999ms, 0}, {1ms, 1}, {599999ms, 1}, {1ms, 2}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    clock_->advance(steps[i].advance);
    auto refreshed = client().refreshSession(Context::background(), SessionUpkeep::Maintain, "ip");
    ASSERT_TRUE(refreshed) << refreshed.error().text();
    ASSERT_EQ(requestsTo("/v1/session/renew").size(), steps[i].renewals);
    const Time current = client().snapshot().expires;
    // The expiry grows exactly on the 1 ms steps, which are the ones that renewed.
    EXPECT_EQ(current > expires, steps[i].advance == 1ms);
    expires = current;
  }
  EXPECT_EQ(header(requestsTo("/v1/session/renew").at(0), "Authorization"),
            "Bearer " + tokenOf(32));
  // The fake server stamped this expiry at the last renewal, and the clock has not moved since. It
  // therefore equals now plus 900 s.
  EXPECT_EQ(expires, Time::fromSystem(clock_->now() + 900s));

  // A renewal that moves the expiry back is refused.
  replace("/v1/session/renew",
          net::testing::text(R"({"expires":")" + timeIn(100ms) + R"(","device_id":"device-7"})"));
  // The current expiry is 900 s ahead, so a renewal ending 100 ms ahead would shorten the session
  // and is refused as Auth.
  EXPECT_EQ(client().renewForTest(Context::background()).error().code(), Code::Auth);
  replace("/v1/session/renew", net::testing::text("", 404));
  // A 404 on renewal is reported as Auth, unlike data requests, where 404 maps to NoRelease.
  EXPECT_EQ(client().renewForTest(Context::background()).error().code(), Code::Auth);
}

TEST_F(GatewayClientTest, TheWatcherEndsTheSessionAtItsLatestExpiry) {
  lifetime_ = 900s;
  ASSERT_TRUE(signIn());
  // Holding the promise through a shared_ptr keeps the callback copyable while it sets the promise
  // once the stream closes.
  auto closed = std::make_shared<std::promise<void>>();
  auto closedAt = closed->get_future();
  client().trackStreamForTest([closed] { closed->set_value(); });
  // awaitWaiters blocks until one waiter, the expiry watcher, sleeps on the fake clock. Only then
  // can an advance be sure to wake it.
  ASSERT_TRUE(clock_->awaitWaiters(1));

  // Renewed at 600 s to end at 1500 s: the first expiry passes, the watcher
  // waits again and the session and its stream stay.
  clock_->advance(600s);
  ASSERT_TRUE(client().refreshSession(Context::background(), SessionUpkeep::Maintain, "ip"));
  ASSERT_EQ(requestsTo("/v1/session/renew").size(), 1U);
  // At 900 s the original expiry passes. The watcher wakes, sees the renewed expiry of 1500 s, and
  // goes back to waiting, as the next awaitWaiters confirms.
  clock_->advance(300s);
  ASSERT_TRUE(clock_->awaitWaiters(1));
  clock_->advance(599999ms);
  ASSERT_TRUE(clock_->awaitWaiters(1));
  // At 1499.999 s the stream has not closed and the lease is still there.
  EXPECT_EQ(closedAt.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(client().leaseForTest());

  // The final millisecond reaches 1500 s. The watcher ends the session, and the stream's callback
  // fulfils the promise within 5 real seconds.
  clock_->advance(1ms);
  ASSERT_EQ(closedAt.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(client().leaseForTest().error().code(), Code::Auth);
  EXPECT_TRUE(client().snapshot().device.empty());
}

TEST_F(GatewayClientTest, MaintenanceResumesFromTheStoredIdentitySession) {
  testing::FakePasswordCrypt crypt;
  // The identity session is sealed with a fresh FakePasswordCrypt under this account's session
  // context. That is the same crypt type environment() gives the session, so the client can open
  // it at sign-in.
  config_.devices[config_.account].encrypted_session =
      *protectPassword(crypt, "identity-session", deviceSessionContext(config_, "acct-1"));
  ASSERT_TRUE(signIn(""));
  EXPECT_EQ(requestsTo("/v1/login").at(0).body,
            R"({"identity_session":"identity-session","account_id":"acct-1"})");
  EXPECT_TRUE(client().canResume());

  const auto before = client().leaseForTest()->generation;
  // After the session is invalidated, a Maintain refresh signs in again from the stored identity
  // session, and the lease generation rises by exactly one.
  client().invalidateForTest(0);
  auto refreshed = client().refreshSession(Context::background(), SessionUpkeep::Maintain, "ip");
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(client().leaseForTest()->generation, before + 1);

  // A 401 while resumable asks the caller to retry; the retry resumes.
  replace("/v1/config", net::testing::text("", 401));
  // The first 401 while resumable returns Unavailable instead of Auth. After restore, the retried
  // refresh resumes and the generation rises to two above the start.
  EXPECT_EQ(
      client().refreshSession(Context::background(), SessionUpkeep::Maintain, "ip").error().code(),
      Code::Unavailable);
  restore();
  ASSERT_TRUE(client().refreshSession(Context::background(), SessionUpkeep::Maintain, "ip"));
  EXPECT_EQ(client().leaseForTest()->generation, before + 2);

  // A transient failure keeps the session and pauses its streams.
  std::atomic<bool> closed{false};
  client().trackStreamForTest([&] { closed = true; });
  replace("/v1/config", net::testing::text("", 503));
  EXPECT_EQ(
      client().refreshSession(Context::background(), SessionUpkeep::Maintain, "ip").error().code(),
      Code::Unavailable);
  // On a 503 the stream is closed and the client enters recovery, while the session itself stays
  // valid.
  EXPECT_TRUE(closed);
  EXPECT_TRUE(client().recoveringForTest());
  EXPECT_TRUE(client().snapshot().valid);
}

// A gateway that never answers: each call ends when its own bound (or the
// caller's shorter one) has passed on the client's clock, not before.
TEST_F(GatewayClientTest, SilentGatewaysMeetTheClientsBounds) {
  struct Case {
    const char* name;
    std::string path;
    std::chrono::milliseconds bound;
    std::function<Status(const Context&)> call;
    bool signedInBefore;
    bool sessionAfter;
  };
  // Each case sets up a silent reply on one path. signedInBefore says whether a session must exist
  // first, and sessionAfter says whether it should survive the timeout. A sign-in that times out
  // leaves no session, and a sign-out ends it regardless.
  const Case cases[] = {
      {"sign-in", "/v1/login", kLoginBound,
       [&](const Context& ctx) {
         return client().login(ctx, config_.account, SecretString("hunter2"));
       },
       false, false},
      {"data request", "/v1/usage", kRequestBound,
       [&](const Context& ctx) { return statusOf(client().usage(ctx)); }, true, true},
      {"sign-out", "/v1/logout", kLogoutBound,
       [&](const Context& ctx) { return client().logout(ctx); }, true, false},
      {"refresh, caller's shorter bound", "/v1/config", 300ms,
       [&](const Context&) {
         // The caller's own 300 ms bound runs on the fake clock and is shorter than the client's
         // own refresh bound, so it is the one that must fire.
         const Context caller = clock_->withTimeout(Context::background(), 300ms);
         return statusOf(client().refreshSession(caller, SessionUpkeep::Maintain, "ip"));
       },
       true, true},
  };
  HttpServerReply silent = net::testing::text("");
  silent.delay = 1h;  // real time: the server stops first
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's silent override, which would otherwise stall this case's sign-in.
    restore();
    if (c.signedInBefore) {
      ASSERT_TRUE(signIn());
    }
    replace(c.path, silent);
    // Requests accumulate across cases, so the wait below looks for one more request than already
    // seen.
    const std::size_t before = requestsTo(c.path).size();
    // The call runs on its own thread, so it can block on the silent gateway while this thread
    // moves the fake clock.
    auto result = std::async(std::launch::async, [&] { return c.call(Context::background()); });
    // The clock moves only after the request has reached the server, so the call is already
    // waiting when its bound is measured.
    ASSERT_TRUE(awaitRequests(c.path, before + 1));

    clock_->advance(c.bound - 1ms);
    // One millisecond short of the bound, the call must still be running after 100 real
    // milliseconds.
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    clock_->advance(1ms);
    // Promptly: a bound that followed real time instead would still be running.
    ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
    const Status status = result.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), Code::Unavailable) << status.error().text();
    // The error text carries the deadline-exceeded detail, showing the Unavailable came from the
    // bound and not from some other failure.
    EXPECT_NE(status.error().text().find(deadlineExceeded().detail()), std::string::npos)
        << status.error().text();
    EXPECT_EQ(client().snapshot().valid, c.sessionAfter);
  }
}

TEST_F(GatewayClientTest, ClosedClientsNeverSignInAgain) {
  ASSERT_TRUE(signIn());
  client().close();
  EXPECT_FALSE(client().snapshot().valid);
  // After close the client refuses any new sign-in with Auth, even though the gateway would accept
  // it.
  EXPECT_EQ(signIn().error().code(), Code::Auth);
}

TEST_F(GatewayClientTest, ThePinNeverMoves) {
  // The loopback address with the server's real port. The configured endpoint below names port 1,
  // so requests can reach the server only through this pin.
  const net::SocketAddress peer{*net::IPAddress::parse("127.0.0.1"), server_->port()};
  // Another name for the same server: only the pin makes it reachable.
  config_.endpoint = "https://localhost:1";
  // The session is first created here, after the endpoint edit. A pin with port 0 is refused as
  // Config. Repeating the same pin succeeds, and a different port is refused as NetworkRecovery.
  EXPECT_EQ(client().pinGatewayPeer({peer.ip, 0}).error().code(), Code::Config);
  ASSERT_TRUE(client().pinGatewayPeer(peer));
  ASSERT_TRUE(client().pinGatewayPeer(peer));
  EXPECT_EQ(client().pinGatewayPeer({peer.ip, 1}).error().code(), Code::NetworkRecovery);
  EXPECT_TRUE(signIn());
}

// Pinning keeps a kept connection that already runs to the pinned peer and
// closes one that runs elsewhere, whose requests then go to the peer.
TEST_F(GatewayClientTest, PinningKeepsOnlyConnectionsToThePeer) {
  net::TLSServerSettings tls = net::testing::serverSettings();
  tls.client_ca_pem = TestPki::get().client_ca.pem;
  tls.require_client_certificate = true;
  // The second server shares the fixture's handler, so its requests are also recorded in seen_ and
  // answered with the same defaults and overrides.
  auto other = net::testing::startServer([this](const HttpServerRequest& r) { return serve(r); },
                                         std::move(tls));
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    bool pinOther;
  };
  for (const Case c : {Case{"the same peer", false}, Case{"another peer", true}}) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh session, so no connection kept from the previous case affects
    // the counts.
    client_.reset();
    const std::size_t accepted = server_->connectionsAccepted();
    ASSERT_TRUE(signIn());
    // Sign-in leaves one kept connection open to server_. Pinning is then judged against that
    // connection.
    ASSERT_TRUE(server_->waitForOpenConnections(1, 5s));
    const net::SocketAddress peer{*net::IPAddress::parse("127.0.0.1"),
                                  c.pinOther ? other->port() : server_->port()};
    ASSERT_TRUE(client().pinGatewayPeer(peer));
    ASSERT_TRUE(client().refreshSession(Context::background(), SessionUpkeep::CheckOnly, "ip"));
    if (c.pinOther) {
      // Pinning the other server closes the kept connection to server_, and the refresh opens the
      // first connection other has accepted.
      EXPECT_TRUE(server_->waitForOpenConnections(0, 5s));
      EXPECT_EQ(other->connectionsAccepted(), 1U);
    } else {
      // The refresh went over the sign-in's connection.
      EXPECT_EQ(server_->connectionsAccepted(), accepted + 1);
      // With the pin on server_, no new connection was accepted and the one connection stays open.
      EXPECT_EQ(server_->connectionsOpen(), 1U);
    }
  }
  // The session goes before other is stopped, matching the order TearDown uses for server_.
  client_.reset();
  other->stop();
}

TEST_F(GatewayClientTest, SignOutEndsTheLocalSessionWhateverTheGatewaySays) {
  HttpServerReply hangUp;
  hangUp.raw = "";  // the connection closes without a reply
  hangUp.close = true;
  struct Case {
    const char* name;
    HttpServerReply reply;
    Code want;
  };
  // 200 and 401 both count as success. 403 is reported as Denied, and 500 or a dropped connection
  // as Unavailable. In every case the local session and its resume ability still end.
  const Case cases[] = {
      {"200", net::testing::text("", 200), Code::None},
      {"401", net::testing::text("", 401), Code::None},
      {"403", net::testing::text("", 403), Code::Denied},
      {"500", net::testing::text("", 500), Code::Unavailable},
      {"connection closed without a reply", hangUp, Code::Unavailable},
  };
  testing::FakePasswordCrypt crypt;
  // Set before the first sign-in creates the session, so every sign-in in the loop uses the stored
  // identity session and canResume starts true.
  config_.devices[config_.account].encrypted_session =
      *protectPassword(crypt, "identity-session", deviceSessionContext(config_, "acct-1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(signIn(""));
    ASSERT_TRUE(client().canResume());
    replace("/v1/logout", c.reply);
    auto out = client().logout(Context::background());
    EXPECT_EQ(out ? Code::None : out.error().code(), c.want);
    // Signed out here in every case, and never silently signed in again.
    EXPECT_FALSE(client().snapshot().valid);
    EXPECT_FALSE(client().canResume());
  }

  // A gateway that is gone altogether (destroyed: a stopped server's port
  // still takes connections until then).
  restore();
  ASSERT_TRUE(signIn(""));
  // Destroying the server makes the endpoint refuse connections. Sign-out then fails as
  // Unavailable but still clears the session and its resume ability.
  server_.reset();
  auto out = client().logout(Context::background());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), Code::Unavailable);
  EXPECT_FALSE(client().snapshot().valid);
  EXPECT_FALSE(client().canResume());
}

TEST_F(GatewayClientTest, RouteConfigurationsAimAtUsableRoutes) {
  struct Case {
    const char* name;
    Route route;
    Code want;
  };
  // `later` is an hour ahead. `now` equals the current fake time, so a route expiring at now
  // already counts as unusable.
  const Time later = Time::fromSystem(clock_->now() + 1h);
  const Time now = Time::fromSystem(clock_->now());
  const Case cases[] = {
      {"usable", {"r1", "https://gw2.example", "eu", {"ip"}, later, true}, Code::None},
      {"disabled", {"r1", "https://gw2.example", "eu", {"ip"}, later, false}, Code::Denied},
      {"expiring now", {"r1", "https://gw2.example", "eu", {"ip"}, now, true}, Code::Denied},
      {"not https", {"r1", "http://gw2.example", "eu", {"ip"}, later, true}, Code::Config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A usable route yields a config aimed at the route's endpoint that keeps the client
    // certificate path from config_. A disabled or expired route is Denied, and a non-https
    // endpoint is Config.
    auto routed = client().routeConfig(c.route);
    EXPECT_EQ(routed ? Code::None : routed.error().code(), c.want);
    if (routed) {
      EXPECT_EQ(routed->endpoint, c.route.endpoint);
      EXPECT_EQ(routed->cert_file, config_.cert_file);
    }
  }
}

TEST_F(GatewayClientTest, TLSConfigurationRules) {
  // The file exists but holds no PEM certificate, which is what "CA file without a certificate"
  // relies on.
  write("empty.pem", "no certificate here");
  struct Case {
    const char* name;
    void (*edit)(Config&, const std::filesystem::path&);
    Code want;
  };
  // Captureless lambdas convert to the edit function pointer. The cases show that a client with no
  // certificate passes only when an enrollment endpoint is set, or when the account's device entry
  // has a certificate and a sealed key that opens.
  const Case cases[] = {
      {"CA file and client certificate", [](Config&, const std::filesystem::path&) {}, Code::None},
      {"missing CA file",
       [](Config& c, const std::filesystem::path& d) { c.ca_file = (d / "none.pem").string(); },
       Code::Config},
      {"CA file without a certificate",
       [](Config& c, const std::filesystem::path& d) { c.ca_file = (d / "empty.pem").string(); },
       Code::Config},
      {"unreadable key",
       [](Config& c, const std::filesystem::path& d) { c.key_file = (d / "none").string(); },
       Code::Config},
      {"no certificate, no enrollment server",
       [](Config& c, const std::filesystem::path&) { c.cert_file = c.key_file = ""; },
       Code::Config},
      {"not enrolled yet",
       [](Config& c, const std::filesystem::path&) {
         c.cert_file = c.key_file = "";
         c.enrollment_endpoint = "https://enroll.example";
       },
       Code::None},
      {"enrolled device whose key does not open",
       [](Config& c, const std::filesystem::path&) {
         c.cert_file = c.key_file = "";
         c.devices["acct-1"].certificate = "PEM";
       },
       Code::Config},
      {"enrolled device",
       [](Config& c, const std::filesystem::path&) {
         c.cert_file = c.key_file = "";
         testing::FakePasswordCrypt crypt;
         auto& device = c.devices["acct-1"];
         device.certificate = TestPki::get().client.pem;
         // The key is sealed with the same fake crypt type under this account's key context, so
         // tlsConfig can open it with the environment's crypt.
         device.encrypted_key = *protectPassword(crypt, TestPki::get().client.key_pem.view(),
                                                 deviceKeyContext(c, "acct-1"));
       },
       Code::None},
      {"bad endpoint", [](Config& c, const std::filesystem::path&) { c.endpoint = "http://x"; },
       Code::Config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so edits never carry over to later cases.
    Config edited = config_;
    c.edit(edited, dir_);
    auto tls = tlsConfig(edited, environment());
    EXPECT_EQ(tls ? Code::None : tls.error().code(), c.want);
  }
}

TEST_F(GatewayClientTest, SignedProfilesChooseTheTrustAnchors) {
  const auto signer = test::AccessSigner::create();
  const auto stranger = test::AccessSigner::create();
  auto fields = signer.profile();
  // The signed profile on disk comes from `signer`. Each case varies the endpoint or the key that
  // is trusted to verify it.
  write("access.json", signer.sign(fields));
  struct Case {
    const char* name;
    std::string endpoint;
    const test::AccessSigner* verifier;
    Code want;
  };
  // Only the gateway and enrollment endpoints named in the profile are accepted. Any other
  // endpoint, or a profile checked against a different signer's trust, fails as Trust.
  const Case cases[] = {
      {"the gateway", fields.gateway, &signer, Code::None},
      {"the enrollment server", fields.enrollment, &signer, Code::None},
      {"another server", "https://elsewhere.invalid", &signer, Code::Trust},
      {"a profile of another key", fields.gateway, &stranger, Code::Trust},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config edited = config_;
    edited.access_file = (dir_ / "access.json").string();
    edited.endpoint = c.endpoint;
    ClientEnvironment env = environment();
    env.trust = c.verifier->trust();
    auto tls = tlsConfig(edited, env);
    EXPECT_EQ(tls ? Code::None : tls.error().code(), c.want);
  }
}

TEST(GatewayAddressesTest, TunnelAddressesAreChecked) {
  struct Case {
    std::string ipv4, ipv6;
    bool available;
    Code want;
    std::size_t count;
  };
  // Each field must hold its own family. Loopback, link-local, multicast, broadcast, unspecified,
  // IPv4-mapped and zone-scoped addresses are refused as Config, as is having neither address.
  // When ip_available is false the result is Unavailable, even for good addresses.
  const Case cases[] = {
      {"10.8.0.2", "fd00::2", true, Code::None, 2},
      {"", "2001:db8::5", true, Code::None, 1},
      {"10.8.0.2", "fd00::2", false, Code::Unavailable, 0},
      {"fd00::2", "", true, Code::Config, 0},
      {"", "10.8.0.2", true, Code::Config, 0},
      {"", "::ffff:10.8.0.2", true, Code::Config, 0},
      {"", "fe80::1", true, Code::Config, 0},
      {"", "fd00::2%eth0", true, Code::Config, 0},
      {"127.0.0.2", "", true, Code::Config, 0},
      {"169.254.1.1", "", true, Code::Config, 0},
      {"224.0.0.1", "", true, Code::Config, 0},
      {"255.255.255.255", "", true, Code::Config, 0},
      {"0.0.0.0", "", true, Code::Config, 0},
      {"", "", true, Code::Config, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ipv4 + " " + c.ipv6);
    NetworkConfig network;
    network.ipv4 = c.ipv4;
    network.ipv6 = c.ipv6;
    network.ip_available = c.available;
    auto addresses = ipAddresses(network);
    EXPECT_EQ(addresses ? Code::None : addresses.error().code(), c.want);
    if (addresses) {
      ASSERT_EQ(addresses->size(), c.count);
      // When an IPv4 address is given it comes first in the result.
      EXPECT_EQ(addresses->front().isV4(), !c.ipv4.empty());
    }
  }
}

}  // namespace
}  // namespace veraro
