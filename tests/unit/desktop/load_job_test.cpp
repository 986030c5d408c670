// The executable's load job on a real signed configuration: what it hands
// to the window, the files it refuses, and the warnings that do not stop it.

#include "desktop/load_job.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "access/access.hpp"
#include "base/json.hpp"
#include "config/login.hpp"
#include "fakes/fake_password_crypt.hpp"
#include "signing/access.hpp"
#include "signing/keys.hpp"
#include "unit/config/config_fixture.hpp"
#include "unit/desktop/desktop_fixture.hpp"
#include "unit/net/net_fixture.hpp"

namespace veraro::desktop::test {
namespace {

// Counts each recover() call and fails with Code::Recovery when recoverFails is set; tests put the
// phase into `current`.
class RecoveringUpdater final : public Updater {
 public:
  [[nodiscard]] UpdateStatus status() const override { return current; }
  Status check(const Context&) override { return {}; }
  Status install(const Context&) override { return {}; }
  Status recover(const Context&) override {
    ++recovers;
    return recoverFails ? Status(fail(Code::Recovery, "not confirmed")) : Status{};
  }
  [[nodiscard]] bool hasNativeInstaller() const override { return true; }
  UpdateStatus current;
  bool recoverFails = false;
  int recovers = 0;
};

class LoadJobTest : public ::testing::Test {
 protected:
  // The profile is signed with the development key, so the test is skipped when the build trusts
  // another key. The signed profile and CA are written next to the configuration, and the
  // configuration's endpoints match the profile's so that the trust checks pass. SetUp is rerun
  // for each refusal case to restore the files.
  void SetUp() override {
    if (AccessTrust::fromBuild().public_key != testbed::kDevelopmentPublicKey) {
      GTEST_SKIP() << "built with another access key";
    }
    const testbed::Certificate& ca = net::testing::TestPki::get().server_ca;
    auto profile = testbed::sampleAccessProfile(ca);
    profile.gateway = "https://127.0.0.1:9";
    profile.enrollment = "https://127.0.0.1:10";
    auto key = testbed::SigningKey::development();
    ASSERT_TRUE(key);
    auto signedProfile = testbed::signAccessEnvelope(*key, testbed::kDevelopmentKeyId,
                                                     *testbed::accessProfilePayload(profile));
    ASSERT_TRUE(signedProfile);
    signedProfile_ = *signedProfile;
    std::ofstream(dir_.path() / "access.json", std::ios::trunc) << signedProfile_;
    std::ofstream(dir_.path() / "ca.pem", std::ios::trunc) << ca.pem;
    config_ = veraro::test::validConfigJson();
    config_["access_file"] = "access.json";
    config_["identity_issuer"] = profile.identity_issuer;
    config_["endpoint"] = profile.gateway;
    config_["enrollment_endpoint"] = profile.enrollment;
    config_["connection_mode"] = "vpn";
    config_["driver_backend"] = "wintun";
    dir_.write(config_.dump(2));
  }

  // Builds the load job with the fixture's crypt_ and runs it on the scratch configuration; with
  // no factory given, no updater is made.
  Result<LoadOutcome> load(UpdaterFactory updaters = {}) {
    return makeLoadJob(crypt_, std::move(updaters))(Context::background(), dir_.file());
  }

  veraro::test::ConfigDir dir_;
  json::Value config_;
  std::string signedProfile_;
  std::shared_ptr<veraro::testing::FakePasswordCrypt> crypt_ =
      std::make_shared<veraro::testing::FakePasswordCrypt>();
};

TEST_F(LoadJobTest, HandsOverTheConfigurationClientUpdaterAndRememberedPassword) {
  // Saving with RememberPassword::Yes stores the password encrypted through crypt_, so the load
  // job can hand it back in plain text.
  ASSERT_TRUE(saveLogin(dir_.file(), "alice", "alice@example.test", SecretString("typed-secret"),
                        RememberPassword::Yes, *crypt_));
  auto updater = std::make_shared<RecoveringUpdater>();
  std::shared_ptr<GatewaySession> handedSession;
  // The factory sees the loaded configuration and the gateway session; the session is captured to
  // check that one was handed over.
  auto out = load([&](const Context&, const Config& config,
                      std::shared_ptr<GatewaySession> s) -> Result<std::shared_ptr<Updater>> {
    EXPECT_EQ(config.connection_mode, "vpn");
    handedSession = std::move(s);
    return std::shared_ptr<Updater>(updater);
  });
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->config.connection_mode, "vpn");
  EXPECT_EQ(out->config.account, "alice");
  EXPECT_EQ(out->password.view(), "typed-secret");
  EXPECT_EQ(out->warning, "");
  ASSERT_TRUE(out->connection);
  EXPECT_FALSE(out->connection->sessionValid());  // nobody has signed in yet
  EXPECT_EQ(out->updater, updater);
  EXPECT_TRUE(handedSession);
  EXPECT_EQ(updater->recovers, 0);  // nothing to recover
  out->connection->close();

  // Without an updater for this build the load still succeeds.
  auto bare = load();
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_FALSE(bare->updater);
  bare->connection->close();
}

TEST_F(LoadJobTest, RefusesMissingDamagedAndUnsignedConfigurations) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    Code code;
  };
  // Each case damages one file of an otherwise valid setup; the factory must never run, so the
  // load is refused before any updater is made.
  const std::vector<Case> cases{
      {"missing file", [&] { std::filesystem::remove(dir_.file()); }, Code::Config},
      {"not JSON", [&] { dir_.write("{\"endpoint\":"); }, Code::Config},
      {"profile altered",
       [&] {
         std::string text = signedProfile_;
         // Swaps the middle character for a different letter, so the text no longer matches its
         // signature.
         text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
         std::ofstream(dir_.path() / "access.json", std::ios::trunc) << text;
       },
       Code::Trust},
      {"endpoint other than the profile's",
       [&] {
         json::Value changed = config_;
         changed["endpoint"] = "https://elsewhere.example";
         dir_.write(changed.dump(2));
       },
       Code::Trust},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.damage();
    bool factoryCalled = false;
    auto out = load([&](const Context&, const Config&,
                        std::shared_ptr<GatewaySession>) -> Result<std::shared_ptr<Updater>> {
      factoryCalled = true;
      return std::shared_ptr<Updater>{};
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), c.code) << out.error().text();
    EXPECT_FALSE(factoryCalled);
  }
}

TEST_F(LoadJobTest, UpdaterFailureFailsTheLoad) {
  auto out = load([](const Context&, const Config&,
                     std::shared_ptr<GatewaySession>) -> Result<std::shared_ptr<Updater>> {
    // The factory's error code comes back from the load unchanged.
    return fail(Code::UpdateBusy, "update state unreadable");
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), Code::UpdateBusy);
}

TEST_F(LoadJobTest, WarningsLeaveTheLoadStanding) {
  // A password saved for another Windows user no longer opens.
  veraro::testing::FakePasswordCrypt otherUser("someone-else");
  ASSERT_TRUE(saveLogin(dir_.file(), "alice", "alice@example.test", SecretString("typed-secret"),
                        RememberPassword::Yes, otherUser));
  auto out = load();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->warning, "已保存的密码无法解密，请重新输入密码。");
  EXPECT_TRUE(out->password.view().empty());
  out->connection->close();

  // An update left for recovery is recovered; when that cannot be confirmed
  // the window says so.
  ASSERT_TRUE(saveLogin(dir_.file(), "alice", "", SecretString{}, RememberPassword::No, *crypt_));
  // Recovery runs exactly once in both cases; a failed recovery only adds a warning and does not
  // fail the load.
  for (const bool recoverFails : {false, true}) {
    SCOPED_TRACE(recoverFails ? "recovery fails" : "recovery succeeds");
    auto updater = std::make_shared<RecoveringUpdater>();
    updater->current.phase = "needs_recovery";
    updater->recoverFails = recoverFails;
    auto recovered = load([&](const Context&, const Config&,
                              std::shared_ptr<GatewaySession>) -> Result<std::shared_ptr<Updater>> {
      return updater;
    });
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(updater->recovers, 1);
    EXPECT_EQ(recovered->warning, recoverFails ? "上次更新结果尚未确认，请在设置中核实。" : "");
    recovered->connection->close();
  }
}

}  // namespace
}  // namespace veraro::desktop::test
