/*
 * Drives the window in service mode, where a background service holds the VPN and the window asks
 * it for status, connect and disconnect. poll(reply) answers a status request with the given
 * reply, and pressMain presses the main button and answers with its reply. requests_ records what
 * was sent and tasks_ what is queued. The tests check how each reply state sets status, error and
 * button, and how typed input becomes the credential the service receives. They also check when a
 * login is saved, when a stale reply is dropped and when the window may close.
 */
#include <gtest/gtest.h>

#include "desktop/window_ui.hpp"
#include "product/messages.hpp"
#include "unit/desktop/desktop_fixture.hpp"

namespace veraro::desktop::test {
namespace {

class ServiceLinkTest : public DesktopTest {};

TEST_F(ServiceLinkTest, EachReplyStateSetsStatusMessageAndButton) {
  struct Case {
    std::string state;
    bool isProtected;
    std::string error;
    std::string_view status;
    std::string_view lastError;
    ConnectAction button;
    bool known;
  };
  // blocked maps two ways: protected keeps the network guard and offers restoring it, unprotected
  // offers going back to sign-in; busy and error leave the service unknown and offer a retry.
  const std::vector<Case> cases{
      {"idle", false, "", "准备连接", "", {"连接", true}, true},
      {"connecting", true, "", "正在连接", "", {"取消连接", true}, true},
      {"connected", true, "", "已连接", "", {"断开连接", true}, true},
      {"recovering",
       true,
       "",
       "正在重连",
       "网络暂时中断，正在自动重连。",
       {"断开连接", true},
       true},
      {"disconnecting", true, "", "正在恢复网络", "", {"正在恢复网络…", false}, true},
      {"blocked",
       true,
       "网络保护尚未恢复",
       "网络已保护",
       "网络保护尚未恢复",
       {"恢复网络", true},
       true},
      {"blocked", false, "", "连接已停止", "", {"返回登录", true}, true},
      {"busy", false, "x", "服务状态待确认", "请重试获取 VPN 状态。", {"重试服务", true}, false},
      {"error", false, "x", "服务状态待确认", "请重试获取 VPN 状态。", {"重试服务", true}, false},
  };
  start(vpnConfig());
  // One start for all cases, so each poll also proves the previous case's status, error and button
  // are replaced.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + (c.isProtected ? " protected" : ""));
    poll(reply(c.state, c.isProtected, "", c.error));
    EXPECT_EQ(ui_->status, c.status);
    EXPECT_EQ(ui_->lastError, c.lastError);
    EXPECT_EQ(ui_->connectAction(), c.button);
    EXPECT_EQ(ui_->serviceKnown, c.known);
    EXPECT_EQ(ui_->serviceProtected, c.isProtected);
  }
}

TEST_F(ServiceLinkTest, ServiceAwayKeepsPollingAndOffersRetry) {
  start(vpnConfig());
  poll(fail(Code::Unavailable, "no pipe"));
  EXPECT_EQ(ui_->status, "服务暂不可用");
  EXPECT_EQ(ui_->lastError, "无法确认 VPN 服务状态，请重试。原有网络保护不会自动解除。");
  EXPECT_EQ(ui_->connectAction(), (ConnectAction{"重试服务", true}));

  // Not again before two seconds, then again.
  const std::size_t sent = requests_.size();
  // One second after the failure the background pass queues no request.
  clock_->advance(std::chrono::seconds(1));
  ui_->background();
  EXPECT_TRUE(tasks_.empty());
  poll(reply("idle"));
  EXPECT_EQ(requests_.size(), sent + 1);
  EXPECT_EQ(ui_->status, "准备连接");

  // The retry button asks for the status.
  poll(fail(Code::Unavailable));
  // With the service unknown again, the main button asks for status instead of connecting.
  pressMain(reply("connected"));
  EXPECT_EQ(requests_.back().operation, "status");
  EXPECT_EQ(ui_->status, "已连接");
}

TEST_F(ServiceLinkTest, ConnectSignsInAndSendsTheGatewayCredential) {
  start(vpnConfig());
  poll(reply("idle"));
  ui_->username.set("  alice@example.com ");
  ui_->password.set("secret-pw");
  ui_->verificationCode.set("123456");
  pressMain(reply("connecting", true));

  ASSERT_EQ(logins_.size(), 1U);
  EXPECT_EQ(logins_[0].account, "alice@example.com");
  EXPECT_EQ(logins_[0].password, "secret-pw");
  EXPECT_EQ(logins_[0].code, "123456");
  // The service gets the subject and token from the identity sign-in, not the typed email and
  // password.
  const ServiceRequest& sent = requests_.back();
  EXPECT_EQ(sent.operation, "connect");
  EXPECT_EQ(sent.account, "subject-1");
  EXPECT_EQ(sent.password, "kiv:token");
  EXPECT_TRUE(ui_->password.empty());
  EXPECT_TRUE(ui_->verificationCode.empty());
  EXPECT_EQ(ui_->status, "正在连接");
  EXPECT_EQ(ui_->username.text(), "alice@example.com");
}

TEST_F(ServiceLinkTest, MissingAccountOrPasswordSendsNothing) {
  start(vpnConfig());
  poll(reply("idle"));
  const std::size_t sent = requests_.size();
  // An account that is blank after trimming and an empty password are each refused before any
  // task, identity sign-in or request.
  for (const auto& [account, password] :
       std::vector<std::pair<std::string, std::string>>{{"  ", "pw"}, {"a@b.c", ""}}) {
    ui_->username.set(account);
    ui_->password.set(password);
    ui_->clicks.connect = true;
    ui_->handleActions();
    EXPECT_TRUE(tasks_.empty());
    EXPECT_EQ(ui_->lastError, "请输入账号和密码。");
  }
  EXPECT_EQ(requests_.size(), sent);
  EXPECT_TRUE(logins_.empty());
}

TEST_F(ServiceLinkTest, VerificationCodeAskedThenSent) {
  start(vpnConfig());
  poll(reply("idle"));
  loginError_ = Error(Code::IdentityMFA);
  ui_->username.set("alice@example.com");
  ui_->password.set("secret-pw");
  // The identity sign-in asks for a code, so no connect goes out; the only request is the status
  // one, and serviceLogin stays false with no login pending.
  pressMain(reply("connecting"));
  EXPECT_EQ(ui_->status, "未登录");
  EXPECT_TRUE(ui_->verificationRequired);
  EXPECT_EQ(ui_->lastError, message(Error(Code::IdentityMFA)));
  EXPECT_FALSE(ui_->serviceLogin);
  EXPECT_EQ(requests_.back().operation, "status") << "the service was asked";
  replies_.clear();

  // The sign-in message stays while the service keeps reporting idle.
  poll(reply("idle"));
  EXPECT_EQ(ui_->lastError, message(Error(Code::IdentityMFA)));

  loginError_.reset();
  // The first attempt cleared the password, so it is typed again together with the new code.
  ui_->password.set("secret-pw");
  ui_->verificationCode.set("654321");
  pressMain(reply("connecting"));
  EXPECT_EQ(logins_.back().code, "654321");
  EXPECT_FALSE(ui_->verificationRequired);
  EXPECT_EQ(requests_.back().operation, "connect");
}

TEST_F(ServiceLinkTest, StalePollReplyIsDiscarded) {
  start(vpnConfig());
  poll(reply("idle"));
  // A poll goes out but is not answered before the user connects.
  clock_->advance(kStatusPollPeriod);
  ui_->background();
  ASSERT_EQ(tasks_.size(), 1U);
  ASSERT_TRUE(ui_->pollInFlight());
  ui_->username.set("alice@example.com");
  ui_->password.set("pw-123456");
  ui_->clicks.connect = true;
  // Clicking connect stops treating the queued poll as in flight, so its reply is ignored when it
  // arrives.
  ui_->handleActions();
  EXPECT_FALSE(ui_->pollInFlight());
  // The old poll answers "connected" first; the connect then "connecting".
  replies_.push_back(reply("connected", true, "subject-1"));
  replies_.push_back(reply("connecting", true));
  // Both queued tasks are answered in order, but only the connect's reply is applied.
  settle();
  EXPECT_EQ(ui_->status, "正在连接");
  EXPECT_EQ(ui_->serviceState, "connecting");
}

TEST_F(ServiceLinkTest, LoginSavedOnlyOnceConnectedForTheSameAccount) {
  start(vpnConfig());
  poll(reply("idle"));
  ui_->username.set("alice@example.com");
  ui_->password.set("secret-pw");
  ui_->remember = true;
  pressMain(reply("connecting", true));
  EXPECT_TRUE(stored().account.empty()) << "saved before connected";

  // A connected reply for another account saves nothing.
  poll(reply("connected", true, "someone-else"));
  EXPECT_TRUE(stored().account.empty());
  EXPECT_FALSE(ui_->serviceLogin) << "the pending login is used up";

  // Again, now for the account sign-in produced.
  poll(reply("idle"));
  ui_->password.set("secret-pw");
  pressMain(reply("connecting", true));
  // This connected reply names subject-1, the account the identity sign-in returned, so account,
  // email and encrypted password are saved.
  poll(reply("connected", true, "subject-1"));
  const Config saved = stored();
  EXPECT_EQ(saved.account, "subject-1");
  EXPECT_EQ(saved.identity_email, "alice@example.com");
  EXPECT_TRUE(saved.remember_password);
  EXPECT_FALSE(saved.encrypted_password.empty());
  EXPECT_EQ(ui_->lastError, "");
}

TEST_F(ServiceLinkTest, LegacyTestLoginSendsWhatWasTyped) {
  Config config = vpnConfig();
  // The legacy login skips the identity step: the typed name and password go to the service and
  // are saved, with no identity email.
  config.allow_legacy_test_login = true;
  start(config);
  poll(reply("idle"));
  ui_->username.set("tester");
  ui_->password.set("typed-pw");
  pressMain(reply("connecting"));
  EXPECT_TRUE(logins_.empty());
  EXPECT_EQ(requests_.back().account, "tester");
  EXPECT_EQ(requests_.back().password, "typed-pw");
  poll(reply("connected", true, "tester"));
  EXPECT_EQ(stored().account, "tester");
  EXPECT_EQ(stored().identity_email, "");
  EXPECT_EQ(ui_->username.text(), "tester");
}

TEST_F(ServiceLinkTest, FailedSaveIsReportedAndTheConnectionStays) {
  start(vpnConfig());
  poll(reply("idle"));
  ui_->username.set("alice@example.com");
  ui_->password.set("secret-pw");
  ui_->remember = true;
  pressMain(reply("connecting", true));
  // Removing the settings file makes the save on connect fail.
  std::filesystem::remove(path());
  poll(reply("connected", true, "subject-1"));
  // The failed save only changes the error text; the connection state stays.
  EXPECT_EQ(ui_->status, "已连接");
  EXPECT_EQ(ui_->lastError, "已连接，但无法保存登录信息。");
}

TEST_F(ServiceLinkTest, ExitWaitsForIdleAndStaysWhenNotRestored) {
  start(vpnConfig());
  poll(reply("connected", true, "subject-1"));
  // Exit while connected first sends a disconnect; the window closes only once the service answers
  // idle.
  ui_->requestExit();
  replies_.push_back(reply("disconnecting", true));
  ui_->background();
  // The flag stays set through the disconnecting reply, so the next pass asks again.
  EXPECT_TRUE(ui_->serviceExitPending);
  settle();
  EXPECT_EQ(requests_.back().operation, "disconnect");
  EXPECT_EQ(windowCloses_, 0);
  EXPECT_TRUE(ui_->serviceExitPending);
  // The next pass asks again and the service is done.
  replies_.push_back(reply("idle"));
  settle();
  EXPECT_EQ(requests_.back().operation, "disconnect");
  EXPECT_EQ(windowCloses_, 1);
  EXPECT_FALSE(ui_->serviceExitPending);

  // Blocked instead: the client stays with a message.
  poll(reply("connected", true, "subject-1"));
  ui_->requestExit();
  // A blocked reply ends the exit attempt: the window stays, the flag is cleared and a retry
  // message is shown.
  replies_.push_back(reply("blocked", true));
  ui_->background();
  settle();
  EXPECT_EQ(windowCloses_, 1);
  EXPECT_FALSE(ui_->serviceExitPending);
  EXPECT_EQ(ui_->lastError, "网络尚未恢复，请重试断开后退出。");
}

TEST_F(ServiceLinkTest, ViewFillsClockUsageAndRegion) {
  start(vpnConfig());
  ServiceReply r = reply("connected", true, "subject-1");
  ServiceView view;
  view.connected_at = Time::fromSystem(clock_->now());
  view.updated_at = view.connected_at;
  view.region = "东京";
  view.usage = std::vector<Budget>(1);
  // A truncated list adds the note that only the first eight budgets are shown.
  view.usage_truncated = true;
  r.view = view;
  poll(r);
  EXPECT_EQ(ui_->connectedAt, view.connected_at);
  EXPECT_EQ(ui_->serviceRegion, "东京");
  EXPECT_EQ(ui_->usage.size(), 1U);
  EXPECT_EQ(ui_->lastError, "当前显示前 8 项额度。");
  // Idle forgets the connection time.
  poll(reply("idle"));
  EXPECT_TRUE(ui_->connectedAt.isZero());
}

TEST_F(ServiceLinkTest, RememberedPasswordReturnsAfterDisconnectOnlyForTheSavedAccount) {
  start(vpnConfig());
  poll(reply("idle"));
  ui_->username.set("alice@example.com");
  ui_->password.set("secret-pw");
  ui_->remember = true;
  pressMain(reply("connecting", true));
  poll(reply("connected", true, "subject-1"));
  ASSERT_TRUE(stored().remember_password);

  // The main button while connected sends disconnect, and the saved password for the signed-in
  // account returns to the field.
  pressMain(reply("idle"));
  EXPECT_EQ(requests_.back().operation, "disconnect");
  EXPECT_EQ(ui_->password.text(), "secret-pw");

  ui_->password.clear();
  poll(reply("connected", true, "subject-1"));
  // A different typed user does not match the saved account, so no password is restored.
  ui_->username.set("bob@example.com");
  pressMain(reply("idle"));
  EXPECT_TRUE(ui_->password.empty());
}

TEST_F(ServiceLinkTest, FirstRunEndsWithTheFirstReply) {
  start(vpnConfig(), /*firstRun=*/true);
  // autoFirstRun holds until the first reply, whatever its state.
  EXPECT_TRUE(ui_->autoFirstRun);
  poll(reply("connecting", true));
  EXPECT_FALSE(ui_->autoFirstRun);
}

}  // namespace
}  // namespace veraro::desktop::test
