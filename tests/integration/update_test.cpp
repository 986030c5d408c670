// The updater against the testbed gateway over loopback TLS 1.3 and the
// Linux stand-in installer on the real signed testbed package: the whole
// check, download, install and recovery path, and the gateway's faults.

#include <gtest/gtest.h>

#include "gateway/releases.hpp"
#include "integration/gateway_fixture.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "update/linux/linux_installer.hpp"
#include "update/updater.hpp"

namespace veraro::integration {
namespace {

namespace fs = std::filesystem;

// Before each test: publishes release 1.1.0 at sequence 5, starts the gateway with that publisher,
// opens a session claiming 1.0.0 at sequence 1 and logs in, then creates a product directory
// holding the version file and a boot id file. The whole test is skipped when the build defines no
// package directory.
class UpdateTest : public TestbedGatewayTest {
 protected:
  void SetUp() override {
#ifndef VERARO_TESTBED_PACKAGE_DIR
    GTEST_SKIP() << "no testbed package in this build (wixl or osslsigncode missing)";
#else
    auto key = testbed::SigningKey::fromFile(testbed::releaseKeyPath());
    ASSERT_TRUE(key) << key.error().text();
    // The publisher gets the same clock_ that the session's environment uses below.
    publisher_ = std::make_shared<testbed::ReleasePublisher>(*key, clock_);
    package_ = ::veraro::testing::readFile(fs::path(VERARO_TESTBED_PACKAGE_DIR) /
                                           "veraro-testbed-1.1.0.msi");
    // Sequence 5 is above the configured installed sequence 1, so a check finds the release
    // available.
    publisher_->publish({"vpn", "1.1.0", 5, std::chrono::hours(24), package_});
    start([&](testbed::GatewayOptions& options) { options.releases = publisher_; });

    Config config = passwordConfig(kPasswordAccount);
    config.product = "vpn";
    config.release_public_key = *publisher_->publicKeyBase64();
    config.installed_version = "1.0.0";
    config.installed_sequence = 1;
    config.publisher_sha256 = "1b8c84ca4b6ee1f2f1bbd3df1922fc4f4f7a579c7543a7b773831fc004ac6dc4";
    config.msi_product_code = "{6F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}";
    ClientEnvironment env;
    env.trust = AccessTrust{};
    env.clock = clock_;
    auto session = GatewaySession::create(config, std::move(env));
    ASSERT_TRUE(session) << session.error().text();
    session_ = std::move(*session);
    ASSERT_TRUE(session_->login(Context::background(), kPasswordAccount, secret(kBobPassword)));

    settings_.product_dir = temp_.path() / "product";
    // The installer reads the boot id from this file; later tests rewrite it to simulate a reboot.
    settings_.boot_id_file = temp_.path() / "boot_id";
    settings_.trusted_ca_file = fs::path(VERARO_TESTBED_KEYS_DIR) / "publisher.TEST-ONLY.pem";
    fs::create_directories(settings_.product_dir);
    ::veraro::testing::writeFile(settings_.product_dir / "version", "1.0.0");
    ::veraro::testing::writeFile(settings_.boot_id_file, "boot-1");
#endif
  }

  void TearDown() override {
    if (session_) {
      session_->close();
    }
    TestbedGatewayTest::TearDown();
  }

  // Every Updater made here keeps its state in the same updates directory, so a later open sees
  // what an earlier one left. On failure the test is marked failed and nullptr is returned.
  std::unique_ptr<Updater> open() {
    auto updater = Updater::create(gatewayUpdateSource(*session_), temp_.path() / "updates",
                                   newLinuxInstaller(session_->config(), settings_), {clock_, {}});
    EXPECT_TRUE(updater) << updater.error().text();
    return updater ? std::move(*updater) : nullptr;
  }

  std::string installedVersion() {
    return ::veraro::testing::readFile(settings_.product_dir / "version");
  }

  std::shared_ptr<testbed::ReleasePublisher> publisher_;
  std::string package_;
  std::unique_ptr<GatewaySession> session_;
  LinuxInstallerSettings settings_;
  ::veraro::testing::TempDir temp_{"update-integration"};
  Context ctx_ = Context::background();
};

TEST_F(UpdateTest, ChecksDownloadsVerifiesAndInstallsTheSignedPackage) {
  auto updater = open();
  ASSERT_TRUE(updater->check(ctx_));
  EXPECT_EQ(updater->status().phase, UpdatePhase::Available);
  EXPECT_EQ(updater->status().version, "1.1.0");
  auto installed = updater->install(ctx_);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_EQ(updater->status().phase, UpdatePhase::Installed);
  // Progress is exactly 1.0 once the install finishes.
  EXPECT_EQ(updater->status().progress, 1.0);
  EXPECT_EQ(installedVersion(), "1.1.0");
  ASSERT_TRUE(updater->check(ctx_));
  // After the install a fresh check reports Latest, because 1.1.0 is now in the version file.
  EXPECT_EQ(updater->status().phase, UpdatePhase::Latest);

  // Withdrawn: no release.
  publisher_->withdraw();
  ASSERT_TRUE(updater->check(ctx_));
  EXPECT_EQ(updater->status().phase, UpdatePhase::NoRelease);
}

TEST_F(UpdateTest, ARestartIsConfirmedAfterANewBoot) {
  ::veraro::testing::writeFile(settings_.product_dir / kRestartMarker, "");
  {
    auto updater = open();
    ASSERT_TRUE(updater->check(ctx_));
    ASSERT_TRUE(updater->install(ctx_));
    // The status text is compared with the exact string the updater builds for this phase.
    EXPECT_EQ(updater->status().text(), "重启电脑后核实更新");
    // Before the reboot: still waiting.
    ASSERT_TRUE(updater->recover(ctx_));
    EXPECT_EQ(updater->status().phase, UpdatePhase::RestartRequired);
  }
  // The reboot: a new process, a new boot id.
  ::veraro::testing::writeFile(settings_.boot_id_file, "boot-2");
  // A new Updater with a changed boot id reports NeedsRecovery from its stored state before any
  // call is made.
  auto updater = open();
  EXPECT_EQ(updater->status().phase, UpdatePhase::NeedsRecovery);
  ASSERT_TRUE(updater->recover(ctx_));
  EXPECT_EQ(updater->status().phase, UpdatePhase::Installed);
  ASSERT_TRUE(updater->check(ctx_));
  EXPECT_EQ(updater->status().phase, UpdatePhase::Latest);
}

TEST_F(UpdateTest, TheGatewaysFaultsAreRefused) {
  struct Case {
    std::string_view what;
    testbed::ReleaseFaults faults;
    bool check_fails;  // else the install fails its download
  };
  const std::vector<Case> cases{
      {"expired", {.expired = true}, true},
      {"downgraded", {.downgraded = true}, true},
      {"a changed byte", {.changed_byte = true}, false},
      {"a wrong size", {.wrong_size = true}, false},
      {"a second /v1/update that differs", {.second_differs = true}, false},
  };
  // Starts at the fixture's sequence 5, and each case publishes at the next number (6, 7, …) so it
  // is always newer than the one before.
  std::uint64_t sequence = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publisher_->setFaults({});
    publisher_->publish({"vpn", "1.1.0", ++sequence, std::chrono::hours(24), package_});
    // Removing the updates directory keeps one case's stored updater state from reaching the next.
    fs::remove_all(temp_.path() / "updates");
    auto updater = open();
    // Faults are set only after a clean publish and a fresh open, so they only touch this case's
    // check and download.
    publisher_->setFaults(c.faults);
    auto checked = updater->check(ctx_);
    // Expired and downgraded releases fail at check time; the other faults pass the check and fail
    // the download with Code::Trust, leaving version 1.0.0 installed.
    if (c.check_fails) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code(), Code::Trust) << checked.error().text();
      EXPECT_EQ(updater->status().phase, UpdatePhase::CheckFailed);
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().text();
    auto installed = updater->install(ctx_);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().code(), Code::Trust) << installed.error().text();
    EXPECT_EQ(updater->status().phase, UpdatePhase::DownloadFailed);
    EXPECT_EQ(installedVersion(), "1.0.0");
  }
}

TEST_F(UpdateTest, ASlowBodyArrivesAndAnotherProcessIsBusy) {
  // A 400 ms body delay holds the first install in Downloading long enough for the second Updater
  // to be created while it is still running.
  publisher_->setFaults({.slow_body = std::chrono::milliseconds(400)});
  auto first = open();
  ASSERT_TRUE(first->check(ctx_));
  std::jthread install([&] { EXPECT_TRUE(first->install(ctx_)); });
  // A second desktop process of the same user while the install runs.
  ASSERT_TRUE(::veraro::testing::eventually(
      [&] { return first->status().phase == UpdatePhase::Downloading; }));
  // The second Updater has no installer and shares the updates directory, so it only reports that
  // another process holds the update.
  auto second = Updater::create(gatewayUpdateSource(*session_), temp_.path() / "updates", nullptr,
                                {clock_, {}});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->status().phase, UpdatePhase::UpdateBusy);
  // Joining first means the install has finished before its final phase and the installed version
  // are checked.
  install.join();
  EXPECT_EQ(first->status().phase, UpdatePhase::Installed);
  EXPECT_EQ(installedVersion(), "1.1.0");
}

}  // namespace
}  // namespace veraro::integration
