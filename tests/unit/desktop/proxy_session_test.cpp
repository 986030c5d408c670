/*
 * Drives the desktop window in proxy connection mode through the DesktopTest fixture. Its fakes
 * record identity sign-ins, enrolments, gateway logins and refreshes, proxy starts and app grants.
 * A test sets fields on ui_, sets a click and calls handleActions, then settle() runs the queued
 * jobs. background() is the timed pass that starts refreshes and notices an ended session. Each
 * test checks status, button, proxy and the recorded calls, and loops reset the fakes they use
 * because fixture state lasts across iterations.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/login.hpp"
#include "desktop/window_ui.hpp"
#include "product/messages.hpp"
#include "unit/desktop/desktop_fixture.hpp"

namespace veraro::desktop::test {
namespace {

using std::chrono::seconds;

class ProxySessionTest : public DesktopTest {
 protected:
  // Proxy mode with an identity email and no account, so a connect goes through the identity
  // sign-in unless a case turns on the legacy test login.
  static Config proxyConfig() {
    Config c;
    c.endpoint = "https://gateway.example";
    c.product = "vpn";
    c.connection_mode = "proxy";
    c.identity_email = "alice@example.com";
    return c;
  }

  // start() must come first because it creates client_ and ui_; two routes (the configured
  // gateway's own and one other) and one budget are then put on the fake client.
  void startProxyMode(const Config& config = proxyConfig()) {
    start(config);
    client_->network.routes = {route("https://gateway.example"), route("https://east.example")};
    client_->budgets = {Budget{}};
  }

  // Each route is enabled, offers proxy mode and expires an hour after the fake clock's now, so
  // none counts as expired during a test.
  Route route(std::string endpoint) const {
    Route r;
    r.endpoint = std::move(endpoint);
    r.region = "东部";
    r.enabled = true;
    r.modes = {"proxy"};
    r.expires = Time::fromSystem(clock_->now() + std::chrono::hours(1));
    return r;
  }

  // Only queues the action; nothing runs until settle(), which lets tests look at the in-between
  // state.
  void click() {
    ui_->clicks.connect = true;
    ui_->handleActions();
  }
  // An empty password is passed where a valid session should make signing in unnecessary.
  void connect(std::string_view password = "typed-pw") {
    ui_->password.set(password);
    click();
    settle();
  }
  // Moves the clock on and runs the background pass (which may start a
  // refresh) and whatever job that started.
  void after(Clock::Duration by) {
    clock_->advance(by);
    ui_->background();
    settle();
  }
};

TEST_F(ProxySessionTest, ConnectSignsInEnrolsWhenAskedAndStartsTheProxy) {
  struct Case {
    const char* name;
    bool legacy;
    bool enroll;
    std::string gatewayAccount;
    std::string gatewayPassword;
  };
  // Identity sign-ins hand the gateway the subject and token from the fake identity, while the
  // legacy login hands it the typed account and password unchanged.
  const Case cases[] = {
      {"identity", false, false, "subject-1", "kiv:token"},
      {"legacy test login", true, false, "alice@example.com", "typed-pw"},
      {"identity and enrollment", false, true, "subject-1", "kiv:token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes each iteration, so login, close and refresh counts start at zero; enrolled_ is
    // the client the enrolment hands back.
    client_ = std::make_shared<FakeClient>();
    enrolled_ = std::make_shared<FakeClient>();
    logins_.clear();
    enrollments_.clear();
    proxyStarts_.clear();
    Config config = proxyConfig();
    config.allow_legacy_test_login = c.legacy;
    config.account = c.legacy ? "alice@example.com" : "";
    config.remember_password = true;
    config.proxy_ipv6 = true;
    if (c.enroll) {
      config.enrollment_endpoint = "https://enroll.example";
    }
    startProxyMode(config);
    // startProxyMode fills only client_, so the enrolled client is given the same routes and
    // budget to refresh against.
    enrolled_->network = client_->network;
    enrolled_->budgets = client_->budgets;
    // The surrounding spaces must be trimmed before the identity sign-in, as the account check
    // after settle() shows.
    ui_->username.set("  alice@example.com ");
    ui_->verificationCode.set("123456");
    ui_->remember = true;
    ui_->password.set("typed-pw");
    click();
    // Before settle() the job is only queued, yet the status already reads connecting, the typed
    // secrets are cleared and the button offers cancelling.
    EXPECT_EQ(ui_->status, "正在连接");
    EXPECT_TRUE(ui_->password.empty());
    EXPECT_TRUE(ui_->verificationCode.empty());
    EXPECT_EQ(ui_->connectAction(), (ConnectAction{"取消连接", true}));
    settle();

    EXPECT_EQ(logins_.size(), c.legacy ? 0U : 1U);
    if (!c.legacy) {
      EXPECT_EQ(logins_[0].account, "alice@example.com");
      EXPECT_EQ(logins_[0].code, "123456");
    }
    const std::shared_ptr<FakeClient> used = c.enroll ? enrolled_ : client_;
    // Enrolment replaces the connection with the enrolled client, closes the old one exactly once
    // and stores the subject as the account.
    if (c.enroll) {
      ASSERT_EQ(enrollments_.size(), 1U);
      EXPECT_EQ(enrollments_[0].password, c.gatewayPassword);
      EXPECT_EQ(ui_->connection, enrolled_);
      EXPECT_EQ(client_->closes, 1);
      EXPECT_EQ(ui_->config.account, "subject-1");
    } else {
      EXPECT_TRUE(enrollments_.empty());
      EXPECT_EQ(ui_->connection, client_);
    }
    ASSERT_EQ(used->logins.size(), 1U);
    EXPECT_EQ(used->logins[0].account, c.gatewayAccount);
    EXPECT_EQ(used->logins[0].password, c.gatewayPassword);
    // The connect makes exactly one refresh, CheckOnly and in proxy mode; the timed refreshes
    // later use Maintain.
    ASSERT_EQ(used->refreshes.size(), 1U);
    EXPECT_EQ(used->refreshes[0].upkeep, SessionUpkeep::CheckOnly);
    EXPECT_EQ(used->refreshes[0].mode, "proxy");
    ASSERT_EQ(proxyStarts_.size(), 1U);
    EXPECT_EQ(proxyStarts_[0].client, used.get());
    EXPECT_TRUE(proxyStarts_[0].ipv6);

    EXPECT_EQ(ui_->status, "已连接");
    EXPECT_EQ(ui_->lastError, "");
    EXPECT_EQ(ui_->proxy, proxies_.back());
    // One route button per route and one usage entry per budget, from the two routes and the
    // single budget set up by startProxyMode.
    EXPECT_EQ(ui_->routeButtons, 2U);
    EXPECT_EQ(ui_->usage.size(), 1U);
    EXPECT_FALSE(ui_->connectedAt.isZero());
    EXPECT_EQ(ui_->connectAction(), (ConnectAction{"断开连接", true}));
    // The account and the password as typed are saved, never the token.
    EXPECT_EQ(stored().account, c.gatewayAccount);
    EXPECT_EQ(rememberedPassword(stored(), *crypt_)->view(), "typed-pw");
  }
}

// With the session already valid, an empty user and password are not refused: no identity or
// gateway sign-in happens, only the single refresh before the proxy starts.
TEST_F(ProxySessionTest, AValidSessionConnectsWithoutSigningInAgain) {
  startProxyMode();
  client_->valid = true;
  ui_->username.set("");
  connect("");
  EXPECT_TRUE(logins_.empty());
  EXPECT_TRUE(client_->logins.empty());
  EXPECT_EQ(client_->refreshes.size(), 1U);
  EXPECT_EQ(ui_->status, "已连接");
}

TEST_F(ProxySessionTest, FailedConnectSignsOutAndClosesWhatItOpened) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string_view user;
    Code code;
    bool verification;
    bool enroll = false;
  };
  // Each case makes a different stage fail: identity sign-in, gateway login, first refresh, proxy
  // start, the legacy login with an overlong user name, and enrolment.
  const Case cases[] = {
      {"identity asks for a code", [this] { loginError_ = Error(Code::IdentityMFA); },
       "alice@example.com", Code::IdentityMFA, true},
      {"gateway refuses the sign-in", [this] { client_->loginError = Error(Code::Auth); },
       "alice@example.com", Code::Auth, false},
      {"no budget for proxy use", [this] { client_->refreshErrors.push_back(Error(Code::Quota)); },
       "alice@example.com", Code::Quota, false},
      {"the proxy cannot listen", [this] { proxyError_ = Error(Code::Unavailable); },
       "alice@example.com", Code::Unavailable, false},
      {"user name too long", [this] { ui_->config.allow_legacy_test_login = true; },
       std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                        "aaaaaaaaaaaaaaaaa"
                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       Code::Auth, false},
      {"enrollment refused", [this] { enrollError_ = Error(Code::DeviceLimit); },
       "alice@example.com", Code::DeviceLimit, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The error members live on the fixture, so all are reset here and only arrange() sets the one
    // for this case.
    client_ = std::make_shared<FakeClient>();
    loginError_.reset();
    proxyError_.reset();
    enrollError_.reset();
    proxies_.clear();
    Config config = proxyConfig();
    if (c.enroll) {
      config.enrollment_endpoint = "https://enroll.example";
    }
    startProxyMode(config);
    // Runs after startProxyMode because it touches client_ and ui_, which start() creates.
    c.arrange();
    ui_->username.set(c.user);
    connect();
    EXPECT_EQ(ui_->status, "连接未成功");
    EXPECT_EQ(ui_->lastError, message(Error(c.code)));
    EXPECT_EQ(ui_->verificationRequired, c.verification);
    EXPECT_EQ(ui_->proxy, nullptr);
    // Whatever stage failed, the session is signed out exactly once, any opened proxy is closed
    // exactly once and the window is not busy; only the identity code request sets
    // verificationRequired.
    EXPECT_FALSE(client_->valid);
    EXPECT_EQ(client_->logouts, 1);
    for (const auto& p : proxies_) {
      EXPECT_EQ(p->closes, 1);
    }
    EXPECT_FALSE(ui_->busy);
  }
}

// A user of spaces only counts as empty. The refusal happens before any job, returns the view to
// tab 0 and keeps the typed password, unlike a connect that starts.
TEST_F(ProxySessionTest, EmptyUserOrPasswordIsRefusedWithoutAJob) {
  startProxyMode();
  ui_->tab = 2;
  ui_->username.set("   ");
  ui_->password.set("pw");
  click();
  EXPECT_EQ(ui_->lastError, "请输入账号和密码。");
  EXPECT_EQ(ui_->tab, 0);
  EXPECT_FALSE(ui_->busy);
  EXPECT_EQ(ui_->password.text(), "pw");
}

TEST_F(ProxySessionTest, CancellingTheConnectLeavesNoSessionAndNoProxy) {
  startProxyMode();
  ui_->username.set("alice@example.com");
  ui_->password.set("typed-pw");
  click();
  // click() does not settle, so this second click lands while the connect job is still queued and
  // disables the button in its cancelling state.
  click();  // while the sign-in runs
  EXPECT_EQ(ui_->status, "正在取消");
  EXPECT_EQ(ui_->connectAction(), (ConnectAction{"正在取消…", false}));
  settle();  // the connect job ends cancelled; its clean-up job is queued
  EXPECT_EQ(ui_->status, "已取消");
  EXPECT_EQ(ui_->lastError, "");
  // The second settle runs the queued clean-up, which signs out and closes any proxy the connect
  // had opened.
  settle();
  EXPECT_FALSE(ui_->busy);
  EXPECT_FALSE(client_->valid);
  EXPECT_GE(client_->logouts, 1);
  EXPECT_EQ(ui_->proxy, nullptr);
  for (const auto& p : proxies_) {
    EXPECT_EQ(p->closes, 1);
  }
  EXPECT_EQ(ui_->connectAction(), (ConnectAction{"连接", true}));
}

TEST_F(ProxySessionTest, RefreshIntervals) {
  const struct {
    int failures;
    seconds interval;
  } cases[] = {{-1, seconds(5)}, {0, seconds(5)},  {1, seconds(2)},  {2, seconds(4)},
               {3, seconds(8)},  {4, seconds(16)}, {5, seconds(30)}, {12, seconds(30)}};
  // Zero and negative counts give the healthy 5 s. From one failure the wait doubles from 2 s (one
  // gives 2 s, three give 8 s), and from five failures on it stays at 30 s where doubling would
  // give 32.
  for (const auto& c : cases) {
    EXPECT_EQ(refreshInterval(c.failures), c.interval) << c.failures;
  }
}

TEST_F(ProxySessionTest, GatewayOutageBacksOffAndKeepsTheProxy) {
  startProxyMode();
  client_->valid = true;
  connect();
  ASSERT_EQ(ui_->status, "已连接");
  // Three unavailable refreshes; after them the error queue is empty, so the fourth refresh
  // succeeds and the count returns to 0.
  client_->refreshErrors = {Error(Code::Unavailable), Error(Code::Unavailable),
                            Error(Code::Unavailable)};
  // Each wait as written: 5 s while well, then 2, 4 and 8 s after one, two
  // and three unavailable refreshes, then 5 s again after a success.
  const struct {
    seconds wait;
    const char* status;
    int failures;
  } steps[] = {{seconds(5), "正在重连", 1},
               {seconds(2), "正在重连", 2},
               {seconds(4), "正在重连", 3},
               {seconds(8), "已连接", 0},
               {seconds(5), "已连接", 0}};
  std::size_t refreshes = client_->refreshes.size();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.wait.count());
    // One second short of each wait no refresh may happen, and exactly one happens at the wait.
    // For example the third step advances 3 s with no refresh, then 1 s more for the refresh that
    // makes the count 3.
    after(step.wait - seconds(1));
    EXPECT_EQ(client_->refreshes.size(), refreshes) << "refreshed early";
    after(seconds(1));
    ASSERT_EQ(client_->refreshes.size(), refreshes + 1);
    ++refreshes;
    EXPECT_EQ(client_->refreshes.back().upkeep, SessionUpkeep::Maintain);
    EXPECT_EQ(ui_->status, step.status);
    EXPECT_EQ(ui_->recoveryFailures, step.failures);
    EXPECT_EQ(ui_->lastError, "");
    EXPECT_EQ(proxies_[0]->closes, 0);
  }
}

TEST_F(ProxySessionTest, RefreshFailuresOtherThanAnOutageEndTheConnection) {
  struct Case {
    const char* name;
    Error error;
    bool sessionStaysValid;
  };
  // Only an unavailable gateway with the session still valid counts as an outage; an auth error,
  // unavailable after the session ended, or a lost quota each end the connection.
  const Case cases[] = {
      {"authentication expired", Error(Code::Auth), false},
      {"unavailable after the session ended", Error(Code::Unavailable), false},
      {"quota gone", Error(Code::Quota), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_shared<FakeClient>();
    proxies_.clear();
    startProxyMode();
    client_->valid = true;
    connect();
    gate_->granted = {{"app", 42}};
    client_->refreshErrors = {c.error};
    // Sets the session's validity while the refresh runs, which decides whether the error is taken
    // as an outage.
    client_->duringRefresh = [&] { client_->valid = c.sessionStaysValid; };
    after(seconds(5));
    EXPECT_EQ(ui_->status, "已断开");
    EXPECT_EQ(ui_->lastError, message(c.error));
    EXPECT_EQ(ui_->proxy, nullptr);
    EXPECT_EQ(proxies_[0]->closes, 1);
    EXPECT_TRUE(gate_->granted.empty());
    EXPECT_TRUE(ui_->connectedAt.isZero());
    // The client is kept, so a session that stayed valid can be reused.
    EXPECT_EQ(ui_->connection, client_);
    // Cleared before the iteration ends because the lambda holds c and client_ by reference.
    client_->duringRefresh = nullptr;
    if (c.sessionStaysValid) {
      // The session is still good: connecting again skips the sign-in.
      connect("");
      EXPECT_TRUE(client_->logins.empty());
      EXPECT_EQ(ui_->status, "已连接");
      EXPECT_EQ(proxies_.size(), 2U);
    }
  }
}

TEST_F(ProxySessionTest, SessionEndingOnItsOwnEndsTheConnection) {
  startProxyMode();
  client_->valid = true;
  connect();
  client_->valid = false;
  // The background pass finds the invalid session by itself, with no settle(), and drops the proxy
  // at once.
  ui_->background();
  EXPECT_EQ(ui_->status, "会话已结束，请重新连接");
  EXPECT_EQ(ui_->lastError, "会话已结束，请重新连接。");
  EXPECT_EQ(ui_->proxy, nullptr);
  EXPECT_EQ(ui_->connectAction(), (ConnectAction{"连接", true}));
}

TEST_F(ProxySessionTest, Disconnect) {
  startProxyMode();
  client_->valid = true;
  connect();
  gate_->granted = {{"app", 42}};
  // A click while connected queues the disconnect job and disables the button until it finishes.
  click();
  EXPECT_EQ(ui_->status, "正在断开");
  EXPECT_EQ(ui_->connectAction(), (ConnectAction{"正在断开…", false}));
  settle();
  EXPECT_EQ(ui_->status, "已断开");
  EXPECT_GE(proxies_[0]->closes, 1);  // closing is idempotent
  EXPECT_EQ(client_->logouts, 1);
  EXPECT_TRUE(gate_->granted.empty());
  EXPECT_EQ(ui_->proxy, nullptr);
}

TEST_F(ProxySessionTest, DisconnectDuringARefreshSignsOutWhenItReturns) {
  startProxyMode();
  client_->valid = true;
  connect();
  clock_->advance(seconds(5));
  ui_->background();  // the refresh job is queued, not yet run
  ASSERT_TRUE(ui_->busy);
  EXPECT_EQ(ui_->connectAction(), (ConnectAction{"断开连接", true}));
  // With the refresh still queued, the click drops the proxy and reports disconnected at once, but
  // the sign-out waits, so logouts stays 0.
  click();
  EXPECT_EQ(ui_->status, "已断开");
  EXPECT_EQ(proxies_[0]->closes, 1);
  EXPECT_EQ(ui_->proxy, nullptr);
  EXPECT_EQ(client_->logouts, 0);
  settle();  // the refresh returns; the sign-out is queued
  // Busy again because the sign-out is its own job, queued when the refresh result came back.
  EXPECT_TRUE(ui_->busy);
  settle();
  EXPECT_EQ(client_->logouts, 1);
  EXPECT_EQ(proxies_[0]->closes, 1);
  EXPECT_EQ(ui_->status, "已断开");
  EXPECT_FALSE(ui_->busy);
  EXPECT_FALSE(ui_->disconnectPending);
}

TEST_F(ProxySessionTest, RouteChoice) {
  startProxyMode();
  ui_->username.set("alice@example.com");
  ui_->password.set("typed-pw");
  click();
  // A route click while the connect runs does nothing.
  ui_->clicks.route = 1;
  ui_->handleActions();
  settle();
  ASSERT_EQ(ui_->status, "已连接");
  EXPECT_EQ(ui_->connection, client_);

  gate_->granted = {{"app", 42}};
  ui_->password.set("kept");
  // The configured gateway's own route and indices past the routes are not
  // choices.
  for (std::size_t index : {0U, 2U}) {
    ui_->clicks.route = index;
    ui_->handleActions();
    EXPECT_FALSE(ui_->busy) << index;
  }
  // Tab 1 is set so the return to tab 0 after switching can be seen.
  ui_->tab = 1;
  ui_->clicks.route = 1;
  ui_->handleActions();
  settle();
  // Route 1 switches to the client the fixture makes for it and to its endpoint, closes the old
  // client and the proxy once, clears grants and usage and leaves the window ready but
  // unconnected, keeping the typed password.
  EXPECT_EQ(ui_->connection, routeClient_);
  EXPECT_EQ(ui_->config.endpoint, "https://east.example");
  EXPECT_EQ(client_->closes, 1);
  EXPECT_EQ(proxies_[0]->closes, 1);
  EXPECT_EQ(ui_->proxy, nullptr);
  EXPECT_TRUE(gate_->granted.empty());
  EXPECT_TRUE(ui_->usage.empty());
  EXPECT_EQ(ui_->status, "准备连接");
  EXPECT_EQ(ui_->tab, 0);
  EXPECT_EQ(ui_->password.text(), "kept");
  // The next connect signs in afresh on the new client.
  connect();
  EXPECT_EQ(routeClient_->logins.size(), 1U);
  // Two identity sign-ins in total, one for each connect.
  EXPECT_EQ(logins_.size(), 2U);
}

}  // namespace
}  // namespace veraro::desktop::test
