// The updater's state machine over a real update directory, with a fake
// gateway and installer: checks, installs, recovery by boot id and version,
// the stored state's rules, and the lock shared with other processes.

#include "update/updater.hpp"

#include <gtest/gtest.h>

#include "base/build_params.hpp"
#include "fakes/fake_update.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace veraro {
namespace {

namespace fs = std::filesystem;
using testing::FakeInstaller;
using testing::FakeUpdateGateway;

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    Config config;
    config.product = "vpn";
    config.release_public_key = key_.publicKeyBase64();
    config.installed_version = "1.0.0";
    config.installed_sequence = 3;
    config.publisher_sha256 = std::string(64, 'b');
    config.msi_product_code = "{11111111-2222-3333-4444-555555555555}";
    gateway_ = std::make_shared<FakeUpdateGateway>(config);
    publish("1.1.0", 5);
  }

  // Sets the downloadable bytes and a signed release announcing their digest and size together. A
  // download then verifies unless a case changes gateway_->package afterwards.
  void publish(std::string version, std::uint64_t sequence, std::string package = "package") {
    gateway_->package = package;
    gateway_->release = release(std::move(version), sequence, package);
  }

  SignedRelease release(std::string version, std::uint64_t sequence,
                        std::string_view package = "package") {
    // The release expires 24 hours after the clock's time at signing. Advancing the clock 25 hours
    // during a download therefore makes it expired.
    ReleaseMetadata m{"vpn",
                      "stable",
                      std::move(version),
                      "windows",
                      "amd64",
                      sequence,
                      Time::fromSystem(clock_->now() + std::chrono::hours(24)),
                      testing::sha256Hex(package),
                      static_cast<std::int64_t>(package.size())};
    return key_.sign(m);
  }

  // Every updater shares clock_, whatever the caller passed. On failure this records a test
  // failure and returns null.
  std::unique_ptr<Updater> open(UpdaterOptions options = {}) {
    options.clock = clock_;
    auto updater = Updater::create(gateway_, dir_, installer_, std::move(options));
    EXPECT_TRUE(updater) << updater.error().text();
    return updater ? std::move(*updater) : nullptr;
  }

  std::string stored() { return testing::readFile(dir_ / "update-state.json"); }
  // Dereferences the decode result without checking, so it is only used where a valid state file
  // has been written.
  UpdateState storedState() { return *decodeUpdateState(stored()); }
  void store(const UpdateState& state) {
    testing::writeFile(dir_ / "update-state.json", encodeUpdateState(state));
  }
  // Counts the entries directly in dir_ whose names start with "package-".
  std::size_t packageDirs() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      n += entry.path().filename().string().starts_with("package-") ? 1U : 0U;
    }
    return n;
  }

  // Installs 1.1.0 with Windows Installer asking for a restart.
  std::unique_ptr<Updater> installNeedingRestart() {
    // Leaves the state at restart_required with 1.1.0 as the target. Each recovery case starts
    // from there.
    auto updater = open();
    EXPECT_TRUE(updater->check(ctx_));
    installer_->outcome = InstallOutcome::RestartRequired;
    EXPECT_TRUE(updater->install(ctx_));
    EXPECT_EQ(updater->status().phase, UpdatePhase::RestartRequired);
    return updater;
  }

  testing::ReleaseKey key_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<FakeUpdateGateway> gateway_;
  std::shared_ptr<FakeInstaller> installer_ = std::make_shared<FakeInstaller>();
  testing::TempDir temp_{"updater-test"};
  fs::path dir_ = temp_.path() / "VERARO" / "updates";
  Context ctx_ = Context::background();
};

TEST_F(UpdaterTest, ChecksInstallsAndConfirms) {
  auto updater = open();
  EXPECT_EQ(updater->status().phase, UpdatePhase::Idle);
  // Opening creates the directory with owner-only permissions, 0700.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  ASSERT_TRUE(updater->check(ctx_));
  UpdateStatus status = updater->status();
  EXPECT_EQ(status.phase, UpdatePhase::Available);
  EXPECT_EQ(status.text(), "发现新版本");
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.version, "1.1.0");
  // The highest sequence seen is stored as soon as check accepts the release, before any install.
  EXPECT_EQ(storedState().highest_sequence, 5u);

  ASSERT_TRUE(updater->install(ctx_));
  status = updater->status();
  EXPECT_EQ(status.word(), "installed");
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.progress, 1.0);
  EXPECT_TRUE(installer_->package_existed);
  // The installer was handed a file named after the release digest, and the file existed when
  // install was called.
  EXPECT_EQ(installer_->installed_packages.at(0).filename(),
            gateway_->release->metadata.sha256 + ".msi");
  EXPECT_EQ(gateway_->requested, gateway_->release->metadata.sha256);
  // check fetches the release once and install fetches it again after the download, to compare.
  EXPECT_EQ(gateway_->fetches, 2);  // the release again after the download
  // The stored state is compact, in declared order, without the cleared
  // optional members; the package and its directory are gone.
  EXPECT_EQ(stored().rfind(R"({"phase":"installed","version":"1.1.0","highest_sequence":5,)", 0),
            0u)
      << stored();
  EXPECT_EQ(stored().find("target_"), std::string::npos);
  EXPECT_EQ(packageDirs(), 0u);

  // The same release again: latest.
  ASSERT_TRUE(updater->check(ctx_));
  // The installed release at sequence 5 is now current, so check reports Latest and install has
  // nothing to install.
  EXPECT_EQ(updater->status().phase, UpdatePhase::Latest);
  EXPECT_FALSE(updater->install(ctx_));
}

TEST_F(UpdaterTest, NoReleaseAndFailedChecks) {
  auto updater = open();
  gateway_->release = std::unexpected(Error(Code::NoRelease));
  // "No release" is a successful check and is stored as no_release. An Unavailable answer is a
  // failure shown only in the status phase.
  ASSERT_TRUE(updater->check(ctx_));
  EXPECT_EQ(updater->status().text(), "当前无可用更新");
  EXPECT_EQ(storedState().phase, "no_release");

  const std::string before = stored();
  gateway_->release = std::unexpected(Error(Code::Unavailable));
  auto failed = updater->check(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), Code::Unavailable);
  EXPECT_EQ(updater->status().phase, UpdatePhase::CheckFailed);
  EXPECT_EQ(stored(), before);  // failed checks leave the stored state alone
}

// The three cases must each fail with Trust and leave the stored state as it was after sequence 5
// was seen. 0.9.0 is lower than the installed 1.0.0 despite sequence 6. Sequence 4 is below 5. The
// third release is signed by a key other than the configured one.
TEST_F(UpdaterTest, RefusesDowngradesReplaysAndABackwardsClock) {
  auto updater = open();
  ASSERT_TRUE(updater->check(ctx_));  // sequence 5 seen
  const std::string before = stored();

  struct Case {
    std::string_view what;
    std::function<void()> setup;
  };
  const std::vector<Case> cases{
      {"a lower version", [&] { publish("0.9.0", 6); }},
      {"an older sequence", [&] { publish("1.2.0", 4); }},
      {"another key",
       [&] { gateway_->release = testing::ReleaseKey().sign(release("1.2.0", 6).metadata); }},
  };
  for (const Case& c : cases) {
    c.setup();
    auto checked = updater->check(ctx_);
    ASSERT_FALSE(checked) << c.what;
    EXPECT_EQ(checked.error().code(), Code::Trust) << c.what;
    EXPECT_EQ(updater->status().phase, UpdatePhase::CheckFailed) << c.what;
    EXPECT_EQ(stored(), before) << c.what;
  }

  // An equal version with the same sequence is the latest.
  publish("1.0.0", 5);
  ASSERT_TRUE(updater->check(ctx_));
  EXPECT_EQ(updater->status().phase, UpdatePhase::Latest);

  // The clock set back more than 5 s before the last check: refused, even
  // when nothing is published; 5 s exactly is tolerated.
  clock_->advance(-std::chrono::seconds(5));
  ASSERT_TRUE(updater->check(ctx_));
  // A further 6 s back goes beyond the 5 s tolerance, even measured from the tolerated check just
  // before.
  clock_->advance(-std::chrono::seconds(6));
  gateway_->release = std::unexpected(Error(Code::NoRelease));
  auto back = updater->check(ctx_);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().code(), Code::Trust);
}

// Each case starts from an empty directory and a fresh Available state. Every failure must end in
// DownloadFailed with the stored state unchanged, no package directory left, and the installer
// never called.
TEST_F(UpdaterTest, FailedDownloadsKeepTheStateAndRemoveThePackage) {
  struct Case {
    std::string_view what;
    std::function<void()> setup;
    Code code;
  };
  // The announced package is 7 bytes. "package!" has 8, "packag" has 6, and "packagf" has 7 with a
  // different digest. The second-fetch cases differ in sequence or return no release. The last two
  // cases go wrong in the observation taken before installing.
  const std::vector<Case> cases{
      {"one byte more", [&] { gateway_->package = "package!"; }, Code::Trust},
      {"one byte fewer", [&] { gateway_->package = "packag"; }, Code::Trust},
      {"a changed byte", [&] { gateway_->package = "packagf"; }, Code::Trust},
      {"a second /v1/update that differs",
       [&] { gateway_->later_releases.push_back(release("1.1.0", 6)); }, Code::Trust},
      {"no release on the second /v1/update",
       [&] { gateway_->later_releases.push_back(std::unexpected(Error(Code::NoRelease))); },
       Code::NoRelease},
      {"a release expired by the end of the download",
       [&] { gateway_->during_download = [&] { clock_->advance(std::chrono::hours(25)); }; },
       Code::Trust},
      {"quota", [&] { gateway_->download_error = Error(Code::Quota); }, Code::Quota},
      {"another version installed", [&] { installer_->observation.version = "1.0.1"; },
       Code::Trust},
      {"an observation failure", [&] { installer_->observe_error = Error(Code::Unavailable); },
       Code::Recovery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    publish("1.1.0", 5);
    gateway_->later_releases.clear();
    gateway_->download_error.reset();
    gateway_->during_download = nullptr;
    installer_->observation = {"1.0.0", "boot-1"};
    installer_->observe_error.reset();
    auto updater = open();
    ASSERT_TRUE(updater->check(ctx_));
    const std::string before = stored();
    c.setup();
    auto installed = updater->install(ctx_);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().is(c.code)) << installed.error().text();
    EXPECT_EQ(updater->status().phase, UpdatePhase::DownloadFailed);
    EXPECT_EQ(updater->status().text(), "下载失败");
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(packageDirs(), 0u);
    EXPECT_TRUE(installer_->installed_packages.empty());
    clock_->set(std::chrono::sys_days{std::chrono::year{2026} / 6 / 1});
  }
}

// Install without a prior check is refused with Denied. So is install through an updater opened
// with a null installer, even though its check succeeds.
TEST_F(UpdaterTest, InstallIsRefusedWithoutAnOfferOrAnInstaller) {
  auto updater = open();
  auto refused = updater->install(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Denied);

  installer_ = nullptr;
  auto checkOnly = open();
  ASSERT_TRUE(checkOnly->check(ctx_));
  EXPECT_EQ(checkOnly->status().phase, UpdatePhase::Available);
  refused = checkOnly->install(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Denied);

  Config unconfigured = gateway_->config();
  // Shows installerConfigured needs a product code: cleared it fails, and without braces it fails
  // too. nativeInstaller returns null for such a configuration.
  unconfigured.msi_product_code.clear();
  EXPECT_FALSE(installerConfigured(unconfigured));
  EXPECT_EQ(nativeInstaller(unconfigured), nullptr);
  EXPECT_TRUE(installerConfigured(gateway_->config()));
  unconfigured = gateway_->config();
  unconfigured.msi_product_code = "11111111-2222-3333-4444-555555555555";
  EXPECT_FALSE(installerConfigured(unconfigured));
}

TEST_F(UpdaterTest, InstallerFailureNeedsRecovery) {
  auto updater = open();
  ASSERT_TRUE(updater->check(ctx_));
  // An installer error leaves the outcome unknown. The phase becomes needs_recovery, stored as
  // well, and the downloaded package stays.
  installer_->install_error = Error(Code::Recovery, "msiexec 1603");
  auto installed = updater->install(ctx_);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().code(), Code::Recovery);
  EXPECT_EQ(updater->status().phase, UpdatePhase::NeedsRecovery);
  EXPECT_EQ(storedState().phase, "needs_recovery");
  EXPECT_EQ(packageDirs(), 1u);  // kept while the outcome is open
  // Nothing else runs until it is resolved.
  auto checked = updater->check(ctx_);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code(), Code::Recovery);
}

// Decides by comparing the boot id and version now with those recorded before installing. The same
// boot means no restart happened, so the state stays RestartRequired at 1.0.0 even if 1.1.0 is
// observed. A new boot with 1.1.0 means Installed, and with 1.0.0 means NotInstalled. Any other
// version, or none, fails with Recovery and leaves the file unchanged.
TEST_F(UpdaterTest, RecoveryDecidesByBootIdAndVersion) {
  struct Case {
    std::string_view what;
    InstallationObservation now;
    std::optional<UpdatePhase> phase;  // none: update_needs_recovery, nothing changed
    std::string version;
  };
  const std::vector<Case> cases{
      {"same boot, new version", {"1.1.0", "boot-1"}, UpdatePhase::RestartRequired, "1.0.0"},
      {"same boot, old version", {"1.0.0", "boot-1"}, UpdatePhase::RestartRequired, "1.0.0"},
      {"new boot, new version", {"1.1.0", "boot-2"}, UpdatePhase::Installed, "1.1.0"},
      {"new boot, old version", {"1.0.0", "boot-2"}, UpdatePhase::NotInstalled, "1.0.0"},
      {"new boot, another version", {"1.0.5", "boot-2"}, std::nullopt, "1.0.0"},
      {"same boot, not installed", {"", "boot-1"}, std::nullopt, "1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    installer_->observation = {"1.0.0", "boot-1"};
    // The observation made before this install, version 1.0.0 on boot-1, is what recovery compares
    // against.
    installNeedingRestart();
    const std::string before = stored();
    // A new process after the restart (or the same one): the stored
    // restart_required reads back as needs_recovery.
    auto updater = open();
    EXPECT_EQ(updater->status().phase, UpdatePhase::NeedsRecovery);
    EXPECT_EQ(updater->status().version, "1.1.0");
    installer_->observation = c.now;
    auto recovered = updater->recover(ctx_);
    if (!c.phase) {
      ASSERT_FALSE(recovered);
      EXPECT_EQ(recovered.error().code(), Code::Recovery);
      EXPECT_EQ(stored(), before);
      continue;
    }
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(updater->status().phase, *c.phase);
    const UpdateState state = storedState();
    EXPECT_EQ(state.phase, phaseWord(*c.phase));
    EXPECT_EQ(state.version, c.version);
    // restart_required and the pending release remain stored only while the outcome still waits
    // for a restart.
    EXPECT_EQ(state.restart_required, *c.phase == UpdatePhase::RestartRequired);
    EXPECT_EQ(state.pending_release.has_value(), *c.phase == UpdatePhase::RestartRequired);
  }
}

TEST_F(UpdaterTest, RecoveryWithNothingToConfirmWith) {
  installNeedingRestart();
  UpdateState state = storedState();
  // Without the observation from before the install, there is no boot id or version to compare,
  // and recovery fails with Recovery.
  state.before_install.reset();
  store(state);
  auto updater = open();
  auto recovered = updater->recover(ctx_);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().code(), Code::Recovery);

  // A target that is not its release's: a trust failure.
  state = storedState();
  state.before_install = InstallationObservation{"1.0.0", "boot-1"};
  // The pending release is 1.1.0, so a stored target of 1.2.0 contradicts it.
  state.target_version = "1.2.0";
  store(state);
  updater = open();
  recovered = updater->recover(ctx_);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().code(), Code::Trust);

  // In any other phase recovery has nothing to do.
  fs::remove_all(dir_);
  updater = open();
  installer_->observations = 0;
  // From an empty directory the phase is Idle, and recover succeeds without calling the
  // installer's observe once.
  EXPECT_TRUE(updater->recover(ctx_));
  EXPECT_EQ(installer_->observations, 0);
}

TEST_F(UpdaterTest, AnotherHolderOfTheLockMakesItBusy) {
  fs::create_directories(dir_);
  auto held = lockUpdateDirectory(dir_);
  ASSERT_TRUE(held);
  auto updater = open();
  // Another holder of the lock file makes a freshly opened updater report UpdateBusy. Once that
  // holder closes, the same updater can check, so the lock is taken again for later operations.
  EXPECT_EQ(updater->status().phase, UpdatePhase::UpdateBusy);
  EXPECT_EQ(updater->status().text(), "其他客户端正在处理更新");
  auto checked = updater->check(ctx_);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code(), Code::UpdateBusy);
  held->close();
  EXPECT_TRUE(updater->check(ctx_));
  EXPECT_EQ(updater->status().phase, UpdatePhase::Available);
}

// Every malformed stored file makes create fail. Damage, size, links, directories, unknown members
// and impossible phases give Recovery. Content breaking the version or sequence rules gives Trust.
// good itself is valid, since its sequence 4 is not below the installed 3.
TEST_F(UpdaterTest, TheStoredStateIsReadStrictly) {
  UpdateState good;
  good.phase = "latest";
  good.version = "1.0.0";
  good.highest_sequence = 4;
  struct Case {
    std::string_view what;
    std::function<void()> write;
    Code code;
  };
  // Each case applies its change to a copy of good, so good stays intact for later cases. change
  // is captured by value because the lambda passed in is a temporary.
  const auto with = [&](auto change) {
    return [&, change] {
      UpdateState s = good;
      change(s);
      store(s);
    };
  };
  const std::vector<Case> cases{
      {"damaged", [&] { testing::writeFile(dir_ / "update-state.json", "{\"phase\":"); },
       Code::Recovery},
      {"oversize",
       [&] {
         std::string text = encodeUpdateState(good);
         // Spaces inserted after the opening brace keep the JSON valid but make it longer than
         // kUpdateStateLimit, so only the size check can reject it.
         text.insert(1, std::string(kUpdateStateLimit, ' '));
         testing::writeFile(dir_ / "update-state.json", text);
       },
       Code::Recovery},
      {"a link",
       [&] {
         testing::writeFile(dir_ / "elsewhere.json", encodeUpdateState(good));
         fs::create_symlink(dir_ / "elsewhere.json", dir_ / "update-state.json");
       },
       Code::Recovery},
      {"a directory", [&] { fs::create_directory(dir_ / "update-state.json"); }, Code::Recovery},
      {"an unknown member",
       [&] { testing::writeFile(dir_ / "update-state.json", R"({"phase":"idle","x":1})"); },
       Code::Recovery},
      {"update_busy stored", with([](UpdateState& s) { s.phase = "update_busy"; }), Code::Recovery},
      {"an unknown phase", with([](UpdateState& s) { s.phase = "done"; }), Code::Recovery},
      {"a malformed version", with([](UpdateState& s) { s.version = "1.0"; }), Code::Trust},
      {"a sequence below the installed one", with([](UpdateState& s) { s.highest_sequence = 2; }),
       Code::Trust},
      {"a lower version with a target", with([](UpdateState& s) {
         s.version = "0.9.0";
         s.target_version = "1.0.0";
       }),
       Code::Trust},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    c.write();
    auto updater = Updater::create(gateway_, dir_, installer_, {clock_, {}});
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error().code(), c.code) << updater.error().text();
  }

  // Each of the thirteen stored phases loads; the interrupted ones as
  // needs_recovery.
  for (std::string_view word :
       {"idle", "checking", "latest", "no_release", "available", "downloading", "installing",
        "installed", "restart_required", "needs_recovery", "not_installed", "check_failed",
        "download_failed"}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    UpdateState s = good;
    s.phase = std::string(word);
    store(s);
    auto updater = open();
    ASSERT_TRUE(updater) << word;
    // Only the three phases in which an install may have been cut short load as needs_recovery.
    // The other ten load as stored.
    const bool interrupted =
        word == "installing" || word == "restart_required" || word == "needs_recovery";
    EXPECT_EQ(updater->status().word(), interrupted ? "needs_recovery" : word);
  }
}

// The running client's build version becomes the installed one. A stored version above it is
// refused with Trust.
TEST_F(UpdaterTest, FirstLoadVersionRulesOfTheRunningClient) {
  Config config = gateway_->config();
  config.installed_version = build::kCoreVersion;
  gateway_ = std::make_shared<FakeUpdateGateway>(config);
  fs::create_directories(dir_);

  // Stored above the running client: refused.
  UpdateState state;
  state.phase = "installed";
  state.version = "99.0.0";
  state.highest_sequence = 9;
  store(state);
  auto refused = Updater::create(gateway_, dir_, installer_, {clock_, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::Trust);

  // Stored below it with nothing pending: reset to the running version,
  // keeping the sequence.
  state.version = "0.0.1";
  store(state);
  auto updater = open();
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->status().phase, UpdatePhase::Idle);
  EXPECT_EQ(storedState().version, build::kCoreVersion);
  EXPECT_EQ(storedState().highest_sequence, 9u);
}

TEST_F(UpdaterTest, ADeletedStateFileAfterItWasWrittenNeedsRecovery) {
  auto updater = open();
  ASSERT_TRUE(updater->check(ctx_));
  // Once the updater has written its state, a missing file is not taken as a fresh start. The next
  // check fails with Recovery and the phase becomes NeedsRecovery.
  fs::remove(dir_ / "update-state.json");
  auto checked = updater->check(ctx_);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code(), Code::Recovery);
  EXPECT_EQ(updater->status().phase, UpdatePhase::NeedsRecovery);
}

TEST_F(UpdaterTest, TheDirectoryMustBeAbsoluteAndNotALink) {
  // A relative directory and a symbolic link to a real directory are both refused with Config when
  // the updater is created.
  auto relative = Updater::create(gateway_, "relative/updates", installer_, {clock_, {}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().code(), Code::Config);
  fs::create_directories(temp_.path() / "real");
  fs::create_symlink(temp_.path() / "real", temp_.path() / "link");
  auto linked = Updater::create(gateway_, temp_.path() / "link", installer_, {clock_, {}});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code(), Code::Config);
}

}  // namespace
}  // namespace veraro
