#include "desktop/window_ui.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "config/login.hpp"
#include "unit/desktop/desktop_fixture.hpp"

namespace veraro::desktop::test {
namespace {

class WindowUITest : public DesktopTest {};

TEST_F(WindowUITest, LoadFillsTheFormFromTheConfiguration) {
  Config config = vpnConfig();
  config.account = "subject-1";
  config.identity_email = "alice@example.com";
  config.remember_password = true;
  rememberedPassword_ = "remembered";
  start(config);
  EXPECT_EQ(ui_->username.text(), "alice@example.com");
  EXPECT_EQ(ui_->password.text(), "remembered");
  EXPECT_TRUE(ui_->remember);
  EXPECT_EQ(ui_->status, "准备连接");
  EXPECT_EQ(ui_->connection, client_);
  EXPECT_FALSE(ui_->busy);

  config.allow_legacy_test_login = true;
  start(config);
  EXPECT_EQ(ui_->username.text(), "subject-1");
}

TEST_F(WindowUITest, UncheckingRememberRemovesTheSavedPasswordAtOnce) {
  start(vpnConfig());
  ASSERT_TRUE(saveIdentityLogin(path(), "subject-1", "alice@example.com", SecretString("pw-1"),
                                RememberPassword::Yes, *crypt_));
  ASSERT_FALSE(stored().encrypted_password.empty());
  ui_->clicks.remember = false;
  ui_->handleActions();
  EXPECT_TRUE(stored().encrypted_password.empty());
  EXPECT_FALSE(stored().remember_password);
  EXPECT_EQ(stored().account, "subject-1");
  EXPECT_EQ(ui_->lastError, "");

  // A file that cannot be written: the message, nothing else.
  std::filesystem::remove(path());
  std::filesystem::create_directory(path());
  ui_->clicks.remember = false;
  ui_->handleActions();
  EXPECT_EQ(ui_->lastError, "无法清除已保存的密码，请检查配置目录的写入权限。");
}

TEST_F(WindowUITest, NavigationClicks) {
  start(vpnConfig());
  const struct {
    std::function<void(Clicks&)> click;
    int tab;
  } cases[] = {
      {[](Clicks& c) { c.tab = 2; }, 2},       {[](Clicks& c) { c.tab = 3; }, 3},
      {[](Clicks& c) { c.choose = true; }, 1}, {[](Clicks& c) { c.back = true; }, 0},
      {[](Clicks& c) { c.tab = 9; }, 0},       {[](Clicks& c) { c.account = true; }, 0},
  };
  for (const auto& c : cases) {
    c.click(ui_->clicks);
    ui_->handleActions();
    EXPECT_EQ(ui_->tab, c.tab);
  }
  ui_->clicks.advanced = true;
  ui_->handleActions();
  EXPECT_TRUE(ui_->showAdvanced);
}

TEST_F(WindowUITest, JobButtonsDoNothingWhileAJobRuns) {
  start(vpnConfig());
  poll(reply("idle"));
  ui_->clicks.check = true;
  ui_->handleActions();
  ASSERT_TRUE(ui_->busy);
  ui_->clicks.check = true;
  ui_->clicks.install = true;
  ui_->clicks.connect = true;
  ui_->handleActions();
  EXPECT_EQ(tasks_.size(), 1U);
  EXPECT_EQ(ui_->connectAction(), (ConnectAction{"正在处理…", false}));
  settle();
  EXPECT_EQ(updater_->checks, 1);
  EXPECT_EQ(updater_->installs, 0);
  EXPECT_FALSE(ui_->busy);
}

TEST_F(WindowUITest, InstallWaitsForTheServiceToBeIdle) {
  start(vpnConfig());
  poll(reply("connected", true, "subject-1"));
  ui_->clicks.install = true;
  ui_->handleActions();
  EXPECT_EQ(ui_->lastError, "请先断开 VPN，再安装更新。");
  EXPECT_TRUE(tasks_.empty());
  poll(reply("idle"));
  ui_->clicks.install = true;
  ui_->handleActions();
  EXPECT_EQ(ui_->status, "更新处理中");
  settle();
  EXPECT_EQ(updater_->installs, 1);
}

TEST_F(WindowUITest, ProcessGrantInput) {
  start(vpnConfig());
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "请输入需要授权的应用进程 ID。"},
      {"4294967296", "请输入需要授权的应用进程 ID。"},
      {"12a", "请输入需要授权的应用进程 ID。"},
      {"0", "无法授权此进程，请确认它正在运行且你有访问权限。"},
      {"4242", ""},
  };
  for (const auto& c : cases) {
    ui_->pid.set(c.text);
    ui_->clicks.allow = true;
    ui_->handleActions();
    EXPECT_EQ(ui_->lastError, c.error) << c.text;
  }
  ASSERT_EQ(gate_->granted.size(), 1U);
  EXPECT_EQ(gate_->granted[0].pid, 4242U);
  EXPECT_TRUE(ui_->pid.empty());
  ui_->clicks.revoke = true;
  ui_->handleActions();
  EXPECT_TRUE(gate_->granted.empty());
}

TEST_F(WindowUITest, ProxyModeExitClosesAtOnce) {
  Config config = vpnConfig();
  config.connection_mode = "proxy";
  start(config);
  ui_->requestExit();
  ui_->background();
  EXPECT_EQ(windowCloses_, 1);
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(ui_->connectAction(), (ConnectAction{"连接", true}));
}

TEST_F(WindowUITest, LateResultAfterTheScopeEndedIsDroppedAndItsClientClosed) {
  start(vpnConfig());
  auto late = std::make_shared<FakeClient>();
  client_ = late;
  ui_->loadConfig();
  ui_->shutdown();
  runTasks();
  EXPECT_EQ(late->closes, 1);
}

TEST_F(WindowUITest, ResultQueueHoldsEightAndWaitsForRoom) {
  ResultQueue queue;
  const Context ctx = Context::withCancel(Context::background());
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(queue.put(ctx, JobResult{}));
  }
  std::jthread blocked([&] { EXPECT_FALSE(queue.put(ctx, JobResult{})); });
  ctx.cancel();
  blocked.join();
  int taken = 0;
  while (queue.take()) {
    ++taken;
  }
  EXPECT_EQ(taken, 8);
}

TEST_F(WindowUITest, TextFieldClearsAndCutsAtACharacterBoundary) {
  TextField<8> field;
  field.set("密码密码");  // 12 bytes: only two characters fit in 7
  EXPECT_EQ(field.text(), "密码");
  field.clear();
  EXPECT_TRUE(field.empty());
}

}  // namespace
}  // namespace veraro::desktop::test
